// The public JSON parsing corpus (tests/data/jsontestsuite) through DecodeAnswerBody, whole and one
// byte per read. A y_ file must be accepted, an n_ file rejected unless its first value is complete
// and followed by other bytes, an i_ file may go either way; see the corpus README. A type mismatch
// counts as accepted syntax: TaskResult only takes objects and null.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "task_records.h"
#include "test_readers.h"

namespace qrc {
namespace {

using testing::kByteByByte;
using testing::kWhole;
using testing::ScriptedReader;

// n_ files whose first value is complete before bytes that a whole-document parser rejects.
const std::set<std::string> kAcceptedInvalidDocuments = {
    "n_array_comma_after_close.json",                        // [""],
    "n_array_extra_close.json",                              // ["x"]]
    "n_multidigit_number_then_00.json",                      // 123 and a NUL byte
    "n_object_trailing_comment.json",                        // {"a":"b"}/**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"}/**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"}//
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"}/
    "n_object_with_trailing_garbage.json",                   // {"a":"b"}#
    "n_string_with_trailing_garbage.json",                   // ""x
    "n_structure_array_trailing_garbage.json",               // [1]x
    "n_structure_array_with_extra_array_close.json",         // [1]]
    "n_structure_close_unopened_array.json",                 // 1]
    "n_structure_double_array.json",                         // [][]
    "n_structure_number_with_trailing_garbage.json",         // 2@
    "n_structure_object_followed_by_closing_object.json",    // {}}
    "n_structure_object_with_trailing_garbage.json",         // {"a": true} "x"
    "n_structure_trailing_#.json",                           // {"a":"b"}#{}
};

// i_ files that are not UTF-8 JSON at all: UTF-16 text, or a byte-order mark before the value.
const std::set<std::string> kRejectedImplementationDefined = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

struct CorpusOutcome {
  bool accepted = false;
  int reads_after_end = 0;  // in the one-byte-per-read run
};

// Runs `data` both ways and checks that the two agree and that every error is one of the reader's.
CorpusOutcome DecodeCorpusFile(const std::string& data) {
  std::string texts[2];
  CorpusOutcome outcome;
  for (const std::size_t piece : {kWhole, kByteByByte}) {
    ScriptedReader reader(data, piece);
    TaskResult record;
    const Error error = DecodeAnswerBody(reader, record);
    texts[piece == kWhole ? 0 : 1] = error ? error.text() : "";
    if (piece == kByteByByte) outcome.reads_after_end = reader.reads_after_end();
  }
  EXPECT_EQ(texts[0], texts[1]);
  const std::string& text = texts[0];
  const bool rejected =
      text == "EOF" || text == "unexpected EOF" || text.starts_with("invalid character '");
  EXPECT_TRUE(rejected || text.empty() || text.starts_with("type mismatch: JSON ")) << text;
  outcome.accepted = !rejected;
  return outcome;
}

std::vector<std::filesystem::path> CorpusFiles(char prefix) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QRC_JSON_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JsonCorpus, AcceptsEveryValidDocument) {
  const auto files = CorpusFiles('y');
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_TRUE(DecodeCorpusFile(ReadFile(path)).accepted);
  }
}

TEST(JsonCorpus, RejectsInvalidDocumentsUnlessTheFirstValueIsComplete) {
  const auto files = CorpusFiles('n');
  ASSERT_FALSE(files.empty());
  std::set<std::string> accepted;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const CorpusOutcome outcome = DecodeCorpusFile(ReadFile(path));
    if (!outcome.accepted) continue;
    accepted.insert(name);
    // Accepted only because the value ended before the stream did.
    EXPECT_EQ(outcome.reads_after_end, 0);
  }
  EXPECT_EQ(accepted, kAcceptedInvalidDocuments);
}

TEST(JsonCorpus, DecidesImplementationDefinedDocuments) {
  const auto files = CorpusFiles('i');
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeCorpusFile(ReadFile(path)).accepted,
              !kRejectedImplementationDefined.contains(name));
  }
}

}  // namespace
}  // namespace qrc
