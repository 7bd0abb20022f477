// The records' JSON forms: the exact request body bytes, and how answer bodies land in TaskResult
// and TasksError. Every decoding case runs twice, the body whole and one byte per read. The
// scanner's own rules (syntax contexts, byte display, streaming) are tested in
// json_reader_test.cpp.
#include "task_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_readers.h"

namespace qrc {
namespace {

using testing::kByteByByte;
using testing::kWhole;
using testing::ScriptedReader;

// ---- EncodeRequestBody --------------------------------------------------------------------------

TEST(EncodeRequestBody, WritesTheFixedBodies) {
  const std::string abc = EncodeRequestBody({"abc", false});
  const std::vector<unsigned char> expected = {
      0x7B, 0x22, 0x73, 0x70, 0x6B, 0x67, 0x43, 0x6F, 0x64, 0x65, 0x22, 0x3A, 0x22, 0x61,
      0x62, 0x63, 0x22, 0x2C, 0x22, 0x69, 0x67, 0x6E, 0x6F, 0x72, 0x65, 0x43, 0x61, 0x6C,
      0x6C, 0x6F, 0x75, 0x74, 0x22, 0x3A, 0x66, 0x61, 0x6C, 0x73, 0x65, 0x7D, 0x0A};
  EXPECT_EQ(std::vector<unsigned char>(abc.begin(), abc.end()), expected);

  EXPECT_EQ(EncodeRequestBody({"", false}), "{\"ignoreCallout\":false}\n");
  EXPECT_EQ(EncodeRequestBody({"", false}).size(), 24u);
  EXPECT_EQ(EncodeRequestBody({"abc", true}), "{\"spkgCode\":\"abc\",\"ignoreCallout\":true}\n");
}

struct StringFormCase {
  const char* name;
  std::string code;
  std::string written;  // between the quotes
};

TEST(EncodeRequestBody, WritesTheStringForm) {
  const std::string ff = "\\ufffd";
  const StringFormCase cases[] = {
      {"one space", " ", " "},
      {"markup characters", "R&D <1>", "R\\u0026D \\u003c1\\u003e"},
      {"slash and apostrophe", "a/b'c", "a/b'c"},
      {"quote and backslash", "\"\\", "\\\"\\\\"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"other control bytes", std::string("\x00\x01\x08\x0c\x1f", 5),
       "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"DEL", "\x7f", "\x7f"},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"encoded U+FFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"edges of the ranges", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"byte FF", "\xFF", ff},
      {"one replacement per byte", "a\xFF\xFE\x62", "a" + ff + ff + "b"},
      {"lone continuation byte", "\x80", ff},
      {"overlong two bytes", "\xC0\xAF\xC1\xBF", ff + ff + ff + ff},
      {"overlong three bytes", "\xE0\x9F\xBF", ff + ff + ff},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", ff + ff + ff + ff},
      {"encoded surrogates", "\xED\xA0\x80\xED\xBF\xBF", ff + ff + ff + ff + ff + ff},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", ff + ff + ff + ff + ff + ff},
      {"cut off at the end", "\xE2\x82", ff + ff},
      {"cut off before ASCII", "\xF0\x9F\x98\"", ff + ff + ff + "\\\""},
      {"cut off before a character", "\xC3\xC3\xA9", ff + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = EncodeRequestBody({c.code, false});
    EXPECT_EQ(body, "{\"spkgCode\":\"" + c.written + "\",\"ignoreCallout\":false}\n");
    EXPECT_EQ(body.size(), 38 + c.written.size());
  }
}

// ---- DecodeAnswerBody ---------------------------------------------------------------------------

constexpr const char* kPrior = "prior";  // what Code holds before decoding: never cleared

struct Outcome {
  std::optional<std::string> error;  // nullopt: success
  std::string code;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error: " << (o.error ? "\"" + *o.error + "\"" : "none") << ", code: \"" << o.code
      << "\"}";
}

Outcome DecodeFrom(ByteReader& reader) {
  TasksError record{kPrior};
  const Error error = DecodeAnswerBody(reader, record);
  return {error ? std::optional(error.text()) : std::nullopt, record.Code};
}

std::optional<std::string> DecodeResult(ByteReader& reader) {
  TaskResult record;
  const Error error = DecodeAnswerBody(reader, record);
  EXPECT_TRUE(record.Result.empty());
  return error ? std::optional(error.text()) : std::nullopt;
}

struct ErrorCase {
  std::string body;
  Outcome expected;
};

void RunErrorCases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::ForEachDelivery(
        c.body, [&](ByteReader& reader) { EXPECT_EQ(DecodeFrom(reader), c.expected); });
  }
}

const std::nullopt_t kOk = std::nullopt;

TEST(DecodeTasksError, MatchesTopLevelKeysExactlyOrIgnoringAsciiCase) {
  RunErrorCases({
      {R"({"code":"E42"})", {kOk, "E42"}},
      {R"({"Code":"E42"})", {kOk, "E42"}},
      {R"({"CODE":"E42"})", {kOk, "E42"}},
      {R"({"cOdE":"E42"})", {kOk, "E42"}},
      {R"({"\u0063ode":"E42"})", {kOk, "E42"}},
      {R"({"\u0043OD\u0045":"E42"})", {kOk, "E42"}},
      {R"( { "code" : "E42" } )", {kOk, "E42"}},
      {R"({"other":1,"code":"E42","more":[2]})", {kOk, "E42"}},
      {R"({"code ":"E42"})", {kOk, kPrior}},
      {R"({" code":"E42"})", {kOk, kPrior}},
      {R"({"cod":"E42"})", {kOk, kPrior}},
      {R"({"codes":"E42"})", {kOk, kPrior}},
      {R"({"":"E42"})", {kOk, kPrior}},
      {R"({"code\u0000":"E42"})", {kOk, kPrior}},
      {R"({"error":{"code":"E42"}})", {kOk, kPrior}},
      {R"({"other":[{"code":"E42"}]})", {kOk, kPrior}},
  });
}

TEST(DecodeTasksError, LastStringWinsAndNullKeeps) {
  RunErrorCases({
      {R"({"code":"A","code":"B"})", {kOk, "B"}},
      {R"({"Code":"A","code":"B"})", {kOk, "B"}},
      {R"({"code":"A","CODE":"B"})", {kOk, "B"}},
      {R"({"code":"A","code":null})", {kOk, "A"}},
      {R"({"code":null})", {kOk, kPrior}},
      {R"({"code":""})", {kOk, ""}},
      {R"({})", {kOk, kPrior}},
      {"null", {kOk, kPrior}},
      {R"({"other":[1,{"x":null}]})", {kOk, kPrior}},
      {R"({"code":"E1"} and more)", {kOk, "E1"}},
  });
}

TEST(DecodeTasksError, ResolvesEscapesAndRepairsUtf8) {
  const std::string ff = "\xEF\xBF\xBD";
  RunErrorCases({
      {R"({"code":"A\nB"})", {kOk, "A\nB"}},
      {R"({"code":"\"\\\/\b\f\n\r\t"})", {kOk, "\"\\/\b\f\n\r\t"}},
      {R"({"code":"\u00e9\u00E9"})", {kOk, "\xC3\xA9\xC3\xA9"}},
      {R"({"code":"\u0000"})", {kOk, std::string(1, '\0')}},
      {R"({"code":"\ud83d\uDE00"})", {kOk, "\xF0\x9F\x98\x80"}},
      {R"({"code":"\ud800"})", {kOk, ff}},
      {R"({"code":"\udc00"})", {kOk, ff}},
      {R"({"code":"\ude00\ud83d"})", {kOk, ff + ff}},
      {R"({"code":"\ud800\u0041"})", {kOk, ff + "A"}},
      {R"({"code":"\ud800\ud800\udc00"})", {kOk, ff + "\xF0\x90\x80\x80"}},
      {R"({"code":"\ud800x"})", {kOk, ff + "x"}},
      {R"({"code":"\ud800\n"})", {kOk, ff + "\n"}},
      {"{\"code\":\"\\ud800\xC3\xA9\"}", {kOk, ff + "\xC3\xA9"}},
      {"{\"code\":\"a\xC3\xA9\xEF\xBF\xBD\"}", {kOk, "a\xC3\xA9\xEF\xBF\xBD"}},
      {"{\"code\":\"\xFF\"}", {kOk, ff}},
      {"{\"code\":\"\xED\xA0\x80\"}", {kOk, ff + ff + ff}},
      {"{\"code\":\"\xC0\xAF\"}", {kOk, ff + ff}},
      {"{\"code\":\"\xF4\x90\x80\x80\"}", {kOk, ff + ff + ff + ff}},
      {"{\"code\":\"\xE2\x82\"}", {kOk, ff + ff}},
      {"{\"code\":\"\xC3\\u00a9\"}", {kOk, ff + "\xC2\xA9"}},
      {"{\"code\":\"\xE2\\n\x82\xAC\"}", {kOk, ff + "\n" + ff + ff}},
  });
}

TEST(DecodeTasksError, ReportsTheFirstMismatchAndKeepsWalking) {
  const std::string at_code = " at TasksError.code, expected text";
  const std::string at_record = " at TasksError, expected a TasksError object";
  RunErrorCases({
      {R"({"code":42})", {"type mismatch: JSON number" + at_code, kPrior}},
      {R"({"code":-1.5e3})", {"type mismatch: JSON number" + at_code, kPrior}},
      {R"({"code":true})", {"type mismatch: JSON bool" + at_code, kPrior}},
      {R"({"CODE":false})", {"type mismatch: JSON bool" + at_code, kPrior}},
      {R"({"code":{"code":"X"}})", {"type mismatch: JSON object" + at_code, kPrior}},
      {R"({"code":["X"]})", {"type mismatch: JSON array" + at_code, kPrior}},
      {R"({"code":42,"code":"B"})", {"type mismatch: JSON number" + at_code, "B"}},
      {R"({"code":"A","code":[1]})", {"type mismatch: JSON array" + at_code, "A"}},
      {R"({"code":true,"code":{},"code":"C"})", {"type mismatch: JSON bool" + at_code, "C"}},
      {"[]", {"type mismatch: JSON array" + at_record, kPrior}},
      {R"([{"code":"E42"}])", {"type mismatch: JSON array" + at_record, kPrior}},
      {R"("text")", {"type mismatch: JSON string" + at_record, kPrior}},
      {"42", {"type mismatch: JSON number" + at_record, kPrior}},
      {"true", {"type mismatch: JSON bool" + at_record, kPrior}},
      {"false", {"type mismatch: JSON bool" + at_record, kPrior}},
      {"404 page not found", {"type mismatch: JSON number" + at_record, kPrior}},
  });
}

TEST(DecodeTasksError, StoresNothingWhenTheValueFails) {
  RunErrorCases({
      {"", {"EOF", kPrior}},
      {" \t\r\n", {"EOF", kPrior}},
      {R"({"code":"E1")", {"unexpected EOF", kPrior}},
      {R"({"code":"E1","code":tru)", {"unexpected EOF", kPrior}},
      {R"({"code":"E1",x})",
       {"invalid character 'x' looking for beginning of object key string", kPrior}},
      {R"({"code":42,x})",
       {"invalid character 'x' looking for beginning of object key string", kPrior}},
      {"<html>", {"invalid character '<' looking for beginning of value", kPrior}},
      {"\xEF\xBB\xBF{}", {"invalid character '\xC3\xAF' looking for beginning of value", kPrior}},
      {R"({"code":"E1",})",
       {"invalid character '}' looking for beginning of object key string", kPrior}},
      {R"({'code':'E1'})",
       {"invalid character '\\'' looking for beginning of object key string", kPrior}},
      {"{\"code\":\"E\t1\"}", {"invalid character '\\t' in string literal", kPrior}},
  });
}

TEST(DecodeTaskResult, AcceptsAnObjectOrNullAndStoresNothing) {
  const std::string at_record = " at TaskResult, expected a TaskResult object";
  const struct {
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"anything":[1,2,{"x":null}]})", kOk},
      {R"({"code":"E42"})", kOk},
      {"null", kOk},
      {"{}", kOk},
      {R"("OK")", "type mismatch: JSON string" + at_record},
      {"[]", "type mismatch: JSON array" + at_record},
      {"12", "type mismatch: JSON number" + at_record},
      {"false", "type mismatch: JSON bool" + at_record},
      {"OK", "invalid character 'O' looking for beginning of value"},
      {"", "EOF"},
      {"{", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::ForEachDelivery(c.body,
                             [&](ByteReader& reader) { EXPECT_EQ(DecodeResult(reader), c.error); });
  }
}

}  // namespace
}  // namespace qrc
