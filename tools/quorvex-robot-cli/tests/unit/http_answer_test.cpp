// Tests of the answer reader: heads (status, framing decision, fields, interim answers, limits,
// failures) and bodies (length, chunked, until close, empty). Every case runs with the input
// whole and one byte per read, and must come out the same.
#include "http_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quoting.h"
#include "test_readers.h"

namespace qrc::http {
namespace {

using namespace std::string_literals;
using qrc::testing::kByteByByte;
using qrc::testing::kWhole;
using qrc::testing::ScriptedReader;

// Each table runs once per size, so a line end, a fold or a chunk size that spans several reads
// must give the same result as one that arrives in a single piece.
constexpr std::size_t kPieces[] = {kWhole, kByteByByte};
// Used both as the failure given to ScriptedReader and as the text expected back, so a read
// failure must come out of the answer reader word for word, with nothing added around it.
const std::string kReset = "connection reset by peer";
// States the limit's number on purpose: these are the texts users read, and this module's tests
// are where a change of the limit (http_answer_parser.h) shows; every other test takes it from
// there.
const std::string kLimitText = "answer header block exceeds 10485760 bytes";
// Same number as the header limit but a different text, so a user can tell whether the fields
// before the body or those after the last chunk were too long.
const std::string kTrailerLimitText = "answer trailer section exceeds 10485760 bytes";
// Five interim answers are still accepted (see StatusAndFraming); the sixth gives this text, even
// if a good final answer follows it.
const std::string kInterimLimitText = "more than 5 interim answers";

std::string PieceName(std::size_t piece) { return piece == kWhole ? "whole" : "byte by byte"; }

// Serves `first` to its end, then `second`. With the head alone in `first`, whatever `second`
// has given up was read by the body reader.
class ConcatReader : public ByteReader {
 public:
  // Holds references only, so both readers must outlive this object.
  ConcatReader(ByteReader& first, ByteReader& second) : first_(first), second_(second) {}

  // Passes on what `first_` returns as long as that is bytes or a failure. Only 0 bytes without an
  // error, a clean end, moves on to `second_`; a failure in `first_` stays with it, and a later
  // call asks `first_` again.
  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    if (!first_done_) {
      const std::size_t n = first_.Read(buf, cap, error);
      if (n > 0 || error) return n;
      // The same call goes on to `second_`. Returning the 0 here would look to the caller like the
      // end of the whole stream, and the body would seem to be cut off right after the head.
      first_done_ = true;
    }
    return second_.Read(buf, cap, error);
  }

 private:
  ByteReader& first_;
  ByteReader& second_;
  // Set once and never cleared, so `first_` is not read again after its clean end.
  bool first_done_ = false;
};

// ---- heads ----

struct HeadOutcome {
  std::string error;  // empty: the head was read
  AnswerHead head;
};

// Reads one final head from a fresh connection and reader. `fail`, when given, is the failure
// reported once the input is used up; without it the input just ends. On an error it also checks
// that the reader stays failed, so the failure cases get that check without asking for it.
HeadOutcome ReadHeadOf(const std::string& input, std::size_t piece,
                       std::optional<std::string> fail = std::nullopt) {
  ScriptedReader connection(input, piece, std::move(fail));
  AnswerReader reader(connection);
  HeadOutcome outcome;
  const Error error = reader.ReadHead(outcome.head);
  outcome.error = error.text();
  // Callers see only the text, and an empty text means success to them. An error that is set but
  // has no text would pass for a good head, so the two signs must agree.
  EXPECT_EQ(static_cast<bool>(error), !outcome.error.empty());
  if (error) {
    // A second head object, so that the repeated call cannot change the outcome that is returned.
    AnswerHead again;
    EXPECT_EQ(reader.ReadHead(again).text(), outcome.error) << "a failed head must stay failed";
  }
  return outcome;
}

// One input and the head it must give. The input may hold interim answers before the final one and
// body bytes after it; the expected values describe the final answer only.
struct FramingCase {
  const char* name;
  std::string input;
  int status;
  Framing framing;
  // Expected to be 0 for any framing other than kLength, even when the field was there: the 304
  // case sends Content-Length: 7 and still wants 0.
  std::uint64_t content_length;
};

// Shows the order in which the framing is decided. The status comes first: 204 and 304 are empty
// whatever the fields hold, so even a bad length or an unsupported coding is no error there. Next
// comes Transfer-Encoding, which wins over Content-Length, good or bad. Then the length, with 0
// giving kEmpty rather than kLength. With none of these, the body runs until the connection
// closes.
TEST(AnswerHeadTest, StatusAndFraming) {
  // Interim answers of five kinds, no more than kMaxInterimAnswers allows.
  static_assert(kMaxInterimAnswers >= 5);
  // The fields of these answers must have no effect: the length 9 would frame a body that is not
  // there, and the gzip coding would be refused in a final 200 answer. 150 and 199 show that codes
  // without a meaning of their own are skipped too, while 101 is tested below as final.
  const std::string interim_kinds =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nContent-Length: 9\r\n\r\n"
      "HTTP/1.1 150\r\n\r\n"
      "HTTP/1.1 199 Whatever\r\nTransfer-Encoding: gzip\r\n\r\n";
  // Lengths are compared as numbers, not as text: "007" and "7" in two fields agree and give 7, as
  // does the list "5 , 5,5" with 5. The largest accepted length is 2^63 - 1; the next number up is
  // in the table of failures. Empty elements are allowed in a coding list (", CHUNKED" is plain
  // chunked) but not in a length list.
  const FramingCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, Framing::kLength, 5},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 5\n\n", 200, Framing::kLength, 5},
      {"no reason, name case, blanks", "HTTP/1.1 404\r\ncontent-LENGTH: \t12 \r\n\r\n", 404,
       Framing::kLength, 12},
      {"empty reason, HTTP/1.0", "HTTP/1.0 500 \r\n\r\n", 500, Framing::kUntilClose, 0},
      {"reason with any text", "HTTP/1.1 201 \xc3\xa9t\xe9 \t ok\r\n\r\n", 201,
       Framing::kUntilClose, 0},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, Framing::kEmpty, 0},
      {"204 whatever the fields say",
       "HTTP/1.1 204 No Content\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n", 204,
       Framing::kEmpty, 0},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304,
       Framing::kEmpty, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, Framing::kChunked,
       0},
      {"chunked in any case, empty list elements",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , CHUNKED \r\n\r\n", 200, Framing::kChunked, 0},
      {"chunked overrides a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       Framing::kChunked, 0},
      {"chunked ignores a bad length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       Framing::kChunked, 0},
      {"equal list", "HTTP/1.1 200 OK\r\nContent-Length: 5 , 5,5\r\n\r\n", 200, Framing::kLength,
       5},
      {"equal fields, leading zeros",
       "HTTP/1.1 200 OK\r\nContent-Length: 007\r\nContent-Length: 7\r\n\r\n", 200, Framing::kLength,
       7},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", 200,
       Framing::kLength, 9223372036854775807u},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", 200,
       Framing::kUntilClose, 0},
      {"a code below 100 is final", "HTTP/1.1 099 X\r\n\r\n", 99, Framing::kUntilClose, 0},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101,
       Framing::kUntilClose, 0},
      {"interim answers of five kinds",
       interim_kinds + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, Framing::kLength, 2},
      {"body bytes after the head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200,
       Framing::kLength, 3},

      // Obsolete line folding (RFC 9112 5.2): a fold is part of its field's value.
      {"folded field of no interest",
       "HTTP/1.1 500 X\r\nX-Long: a\r\n b\r\nContent-Length: 14\r\n\r\n", 500, Framing::kLength,
       14},
      {"folded length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n \t14 \r\n\r\n", 200,
       Framing::kLength, 14},
      {"folded length list", "HTTP/1.1 200 OK\r\nContent-Length: 7,\r\n 7\r\n\r\n", 200,
       Framing::kLength, 7},
      {"folded chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\tchunked\r\n\r\n", 200,
       Framing::kChunked, 0},
      {"folded coding list, bare LF",
       "HTTP/1.1 200 OK\nTransfer-Encoding: ,\n chunked\nContent-Length: 5\n\n", 200,
       Framing::kChunked, 0},
      {"fold in an interim answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n ; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       200, Framing::kLength, 2},
  };
  for (const FramingCase& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", " + PieceName(piece));
      const HeadOutcome outcome = ReadHeadOf(c.input, piece);
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.head.status, c.status);
      EXPECT_EQ(outcome.head.framing, c.framing);
      EXPECT_EQ(outcome.head.content_length, c.content_length);
    }
  }
}

// An expected nullopt means that the field was absent, and an empty string that it was there with
// nothing in it. The reader must keep the two apart.
struct FieldsCase {
  const char* name;
  std::string fields;
  std::optional<std::string> location;
  std::optional<std::string> content_encoding;
};

// Blanks next to a fold go away with it: "/a " followed by the lines " \t b" and "\tc " gives "/a
// b c". A line of blanks only still counts as a fold of its own, so "/a", " ", " b" gives "/a  b"
// with two spaces. Blanks inside a line are kept, as in "/next?a=b c". When a field is repeated,
// the first one is taken, and the case of the value is left as it was.
TEST(AnswerHeadTest, LocationAndContentEncoding) {
  const FieldsCase cases[] = {
      {"absent", "Content-Type: text/plain\r\n", std::nullopt, std::nullopt},
      {"first, trimmed", "Location: \t/next?a=b c \r\nLOCATION: /other\r\n", "/next?a=b c",
       std::nullopt},
      {"empty value", "location:\r\ncontent-encoding:   \r\n", "", ""},
      {"as received", "Content-Encoding: GZIP\r\nContent-Encoding: br\r\n", std::nullopt, "GZIP"},
      // Each fold becomes one SP; the value is trimmed as a whole.
      {"folded", "Location: /a \r\n \t b\r\n\tc \r\nContent-Encoding:\r\n gzip\r\n", "/a b c",
       "gzip"},
      {"a fold of blanks only", "Location: /a\r\n \r\n b\r\n", "/a  b", std::nullopt},
      {"folded to blanks only", "Location:\r\n  \r\n\t\r\n", "", std::nullopt},
      {"the first, folds included", "Location: /a\r\n b\r\nLocation: /c\r\n", "/a b", std::nullopt},
  };
  for (const FieldsCase& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", " + PieceName(piece));
      // Every entry in `fields` brings its own CRLF, so the one added here is the empty line that
      // ends the head.
      const HeadOutcome outcome = ReadHeadOf("HTTP/1.1 302 Found\r\n" + c.fields + "\r\n", piece);
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.head.location, c.location);
      EXPECT_EQ(outcome.head.content_encoding, c.content_encoding);
    }
  }
  SCOPED_TRACE("fields of an interim answer are not carried over");
  // The 103 answer has both fields and the 200 has neither, so values kept while reading an
  // interim head must be dropped before the final one is read. Otherwise a Location from 103 would
  // look like part of the 200.
  const HeadOutcome outcome = ReadHeadOf(
      "HTTP/1.1 103 Early Hints\r\nLocation: /early\r\nContent-Encoding: gzip\r\n\r\n"
      "HTTP/1.1 200 OK\r\n\r\n",
      kWhole);
  EXPECT_EQ(outcome.head.status, 200);
  EXPECT_EQ(outcome.head.location, std::nullopt);
  EXPECT_EQ(outcome.head.content_encoding, std::nullopt);
}

struct HeadErrorCase {
  const char* name;
  std::string input;
  std::optional<std::string> fail;  // read failure after the input
  // The full text, compared exactly. Where it quotes received bytes it holds their escaped form:
  // in the raw strings below, \t is a backslash and a letter, not a tab.
  std::string error;
};

// "EOF" is reserved for a stream that ends before the first byte of an answer. Once anything has
// arrived, the end is "unexpected EOF", and that includes an end after a complete interim answer,
// since the final one is still owed. A read failure keeps its own text wherever it strikes.
TEST(AnswerHeadTest, Failures) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  std::string too_many_interim;  // one interim answer more than the limit
  // Runs from 0 up to and including the limit, so a limit of 5 gives six interim answers. The
  // final answer added in the table is good, which leaves the count as the only reason to fail.
  for (int i = 0; i <= kMaxInterimAnswers; ++i) too_many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  // The quoting limit counts escaped bytes, and an escape is never split: after kMaxQuotedBytes -
  // 2 letters there is room for two more, \x01 needs four, so the text stops before it and "..."
  // follows. The NUL case needs the `s` suffix, because a plain literal would end at the NUL. A
  // conflict names the first length and the first one that differs in value, as received: "05, 5,
  // 7" reports "05" and "7". A fold inside a length leaves a space, so "1" and " 4" are not 14.
  const HeadErrorCase cases[] = {
      {"nothing at all", "", std::nullopt, "EOF"},
      {"read failure at once", "", kReset, kReset},
      {"cut in the status line", "HTTP/1.1 2", std::nullopt, "unexpected EOF"},
      {"cut in a field", ok + "Content-Le", std::nullopt, "unexpected EOF"},
      {"cut before the empty line", ok, std::nullopt, "unexpected EOF"},
      {"cut after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", std::nullopt,
       "unexpected EOF"},
      {"read failure in the head", ok + "X: y\r\n", kReset, kReset},

      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 20 OK")"},
      {"four-digit code", "HTTP/1.1 2000\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 2000")"},
      {"letters in the code", "HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 2x0 OK")"},
      {"a letter as the code's last digit", "HTTP/1.1 20x OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 20x OK")"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/2 200 OK")"},
      {"lower-case name", "http/1.1 200 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "http/1.1 200 OK")"},
      {"minor version not a digit", "HTTP/1.x 200 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.x 200 OK")"},
      {"two blanks before the code", "HTTP/1.1  200 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1  200 OK")"},
      {"tab after the code", "HTTP/1.1 200\tOK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 200\tOK")"},
      {"empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "")"},
      {"not HTTP", "SSH-2.0-x\r\n", std::nullopt, R"(malformed HTTP status line "SSH-2.0-x")"},
      {"bare CR in the status line", "HTTP/1.1 200 O\rK\r\n\r\n", std::nullopt,
       R"(malformed HTTP status line "HTTP/1.1 200 O\rK")"},

      {"no colon", ok + "NoColon\r\n\r\n", std::nullopt, R"(malformed header line "NoColon")"},
      {"fold before the first field", ok + "  folded\r\nX: a\r\n\r\n", std::nullopt,
       R"(malformed header line "  folded")"},
      {"fold before the first field of an answer after an interim one",
       "HTTP/1.1 100 Continue\r\nX: a\r\n\r\n" + ok + "\tfolded: x\r\n\r\n", std::nullopt,
       R"(malformed header line "\tfolded: x")"},
      {"bare CR in a fold", ok + "X: a\r\n b\rc\r\n\r\n", std::nullopt,
       R"(malformed header line " b\rc")"},
      {"blank before the colon", ok + "Content-Length : 5\r\n\r\n", std::nullopt,
       R"(malformed header line "Content-Length : 5")"},
      {"empty name", ok + ": x\r\n\r\n", std::nullopt, R"(malformed header line ": x")"},
      {"NUL in a value", ok + "X: a\0b\r\n\r\n"s, std::nullopt,
       R"(malformed header line "X: a\x00b")"},
      {"bare CR in a value", ok + "X: a\rb\r\n\r\n", std::nullopt,
       R"(malformed header line "X: a\rb")"},
      {"escaped as one line", ok + "Caf\xc3\xa9 \"q\"\\\x01\x7f\r\n\r\n", std::nullopt,
       R"(malformed header line "Caf\xc3\xa9 \"q\"\\\x01\x7f")"},
      {"long line cut", ok + std::string(kMaxQuotedBytes + 50, 'a') + "\r\n\r\n", std::nullopt,
       "malformed header line \"" + std::string(kMaxQuotedBytes, 'a') + "...\""},
      {"cut before an escape", ok + std::string(kMaxQuotedBytes - 2, 'a') + "\x01\r\n\r\n",
       std::nullopt, "malformed header line \"" + std::string(kMaxQuotedBytes - 2, 'a') + "...\""},

      {"gzip coding", ok + "Transfer-Encoding: gzip\r\n\r\n", std::nullopt,
       R"(unsupported transfer encoding "gzip")"},
      {"chunked not last", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       std::nullopt, R"(unsupported transfer encoding "chunked, gzip")"},
      {"another coding before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       std::nullopt, R"(unsupported transfer encoding "gzip, chunked")"},
      {"chunked in a second field",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt,
       R"(unsupported transfer encoding "gzip, chunked")"},
      {"chunked with a parameter", ok + "Transfer-Encoding: chunked;x=1\r\n\r\n", std::nullopt,
       R"(unsupported transfer encoding "chunked;x=1")"},
      {"empty coding", ok + "Transfer-Encoding: \r\n\r\n", std::nullopt,
       R"(unsupported transfer encoding "")"},

      {"plus sign", ok + "Content-Length: +5\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "+5")"},
      {"minus sign", ok + "Content-Length: -1\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "-1")"},
      {"blank inside", ok + "Content-Length: 5 5\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "5 5")"},
      {"hex", ok + "Content-Length: 0x5\r\n\r\n", std::nullopt, R"(invalid Content-Length "0x5")"},
      {"empty", ok + "Content-Length:  \r\n\r\n", std::nullopt, R"(invalid Content-Length "")"},
      {"empty list element", ok + "Content-Length: 5,,5\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "5,,5")"},
      {"2^63", ok + "Content-Length: 9223372036854775808\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "9223372036854775808")"},
      {"beyond 64 bits", ok + "Content-Length: 184467440737095516160\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "184467440737095516160")"},
      {"conflicting fields", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", std::nullopt,
       R"(conflicting Content-Length values "5" and "6")"},
      {"conflicting list", ok + "Content-Length: 05, 5, 7\r\n\r\n", std::nullopt,
       R"(conflicting Content-Length values "05" and "7")"},
      {"a fold inside a length", ok + "Content-Length: 1\r\n 4\r\n\r\n", std::nullopt,
       R"(invalid Content-Length "1 4")"},
      {"conflicting once folded", ok + "Content-Length: 5\r\nContent-Length:\r\n 6\r\n\r\n",
       std::nullopt, R"(conflicting Content-Length values "5" and "6")"},
      {"a fold inside a coding", ok + "Transfer-Encoding: chunked\r\n\tgzip\r\n\r\n", std::nullopt,
       R"(unsupported transfer encoding "chunked gzip")"},

      {"one interim answer over the limit", too_many_interim + ok + "\r\n", std::nullopt,
       kInterimLimitText},
  };
  for (const HeadErrorCase& c : cases) {
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", " + PieceName(piece));
      EXPECT_EQ(ReadHeadOf(c.input, piece, c.fail).error, c.error);
    }
  }
}

// A head of exactly `total` bytes in `lines` field lines (one long line when 1).
std::string HeadOfSize(std::size_t total, std::size_t lines) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // What is left for the field lines after the status line and the 2 bytes of the final empty
  // line.
  std::size_t room = total - status.size() - 2;
  std::string head = status;
  for (std::size_t i = 0; i < lines; ++i) {
    // Shares out what is left, so that rounding never loses a byte. With 82 bytes for 3 lines the
    // sizes are 82 / 3 = 27, then 55 / 2 = 27, then the remaining 28.
    const std::size_t size = i + 1 == lines ? room : room / (lines - i);
    // The 5 bytes are "X: " and the CRLF. Each share must be at least 5, as the subtraction is
    // unsigned and would wrap to a huge length.
    head += "X: " + std::string(size - 5, 'v') + "\r\n";
    room -= size;
  }
  return head + "\r\n";
}

// The limit covers the status line, the fields, their line ends and the final empty line together.
// One huge line and 100000 lines of about 104 bytes must therefore fail at the same byte; a limit
// kept per line would let the second form through.
TEST(AnswerHeadTest, HeaderBlockLimit) {
  for (std::size_t lines : {std::size_t{1}, std::size_t{100000}}) {
    const std::string exact = HeadOfSize(kMaxHeaderBlockBytes, lines);
    const std::string over = HeadOfSize(kMaxHeaderBlockBytes + 1, lines);
    // Checks the helper first: if its sizes were off by one, the results below would say nothing
    // about the exact edge.
    ASSERT_EQ(exact.size(), kMaxHeaderBlockBytes);
    ASSERT_EQ(over.size(), kMaxHeaderBlockBytes + 1);
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE(std::to_string(lines) + " field lines, " + PieceName(piece));
      const HeadOutcome outcome = ReadHeadOf(exact, piece);
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(outcome.head.framing, Framing::kUntilClose);
      EXPECT_EQ(ReadHeadOf(over, piece).error, kLimitText);
      // Cut before the byte that would pass the limit: the stream ended, nothing passed it.
      EXPECT_EQ(ReadHeadOf(over.substr(0, kMaxHeaderBlockBytes), piece).error, "unexpected EOF");
    }
  }
  SCOPED_TRACE("each answer has its own limit");
  // Exactly the limit: 23 bytes of status line, 3 for "X: " and 4 for the two line ends make the
  // 30 that are taken off. Two of these in a row are twice the limit, so they pass only if the
  // count starts again with each answer.
  const std::string interim =
      "HTTP/1.1 100 Continue\r\nX: " + std::string(kMaxHeaderBlockBytes - 30, 'v') + "\r\n\r\n";
  EXPECT_EQ(ReadHeadOf(interim + interim + "HTTP/1.1 200 OK\r\n\r\n", kWhole).error, "");
}

// An answer whose line never ends is refused once it passes the limit, without reading further;
// a status line that passes it by a byte, and then ends with the stream, fails the same way, not
// as cut short. Also after an interim answer, whose bytes the read buffer has moved past.
TEST(AnswerHeadTest, EndlessLineIsNotBuffered) {
  const std::string status = "HTTP/1.1 200 ";
  // About twice the limit with no end to its last line, so there is plenty left to take if the
  // reader went on past the limit.
  const std::string endless = status + "OK\r\nX: " + std::string(2 * kMaxHeaderBlockBytes, 'v');
  // Limit plus one byte in total, all of it in an unfinished status line. The reader has to notice
  // the limit before it notices the end of the stream, or the text would be "unexpected EOF".
  const std::string one_over = status + std::string(kMaxHeaderBlockBytes + 1 - status.size(), 'r');
  for (const std::string interim : {"", "HTTP/1.1 100 Continue\r\n\r\n"}) {
    for (const std::string* answer : {&endless, &one_over}) {
      for (std::size_t piece : kPieces) {
        SCOPED_TRACE(std::to_string(interim.size()) + " bytes of interim answer, " +
                     std::to_string(answer->size()) + " bytes of answer, " + PieceName(piece));
        ScriptedReader connection(interim + *answer, piece);
        AnswerReader reader(connection);
        AnswerHead head;
        EXPECT_EQ(reader.ReadHead(head).text(), kLimitText);
        // The one byte over is what shows that the limit was passed; nothing after it may be taken
        // from the connection. The interim answer is added because it has a count of its own.
        EXPECT_LE(connection.consumed(), interim.size() + kMaxHeaderBlockBytes + 1);
      }
    }
  }
}

// ---- bodies ----

struct BodyOutcome {
  std::string bytes;
  std::string error;  // empty: a clean end
  // The most bytes that a single Read returned. RunBodyCase uses it to see whether the body reader
  // held bytes back to fill the buffer.
  std::size_t largest_read = 0;
};

// Reads a body until Read returns 0, which is either the clean end or a failure; the error tells
// which. Checks two rules on the way: bytes and an error never come from the same call, and a
// further Read after the end gives the same end again.
BodyOutcome ReadBody(ByteReader& body) {
  BodyOutcome outcome;
  // Small on purpose of coverage: a body such as "hello world" takes more than one Read, so the
  // reader must keep its place between calls, within a chunk as well as between chunks.
  char buf[7];
  for (;;) {
    // A new Error for each Read, so that one found set was set by that call.
    Error error;
    const std::size_t n = body.Read(buf, sizeof buf, error);
    if (n == 0) {
      outcome.error = error.text();
      EXPECT_EQ(static_cast<bool>(error), !outcome.error.empty());
      Error again;
      EXPECT_EQ(body.Read(buf, sizeof buf, again), 0u);
      EXPECT_EQ(again.text(), outcome.error) << "the end must repeat itself";
      return outcome;
    }
    EXPECT_FALSE(error) << "bytes and a failure at once";
    outcome.bytes.append(buf, n);
    outcome.largest_read = std::max(outcome.largest_read, n);
  }
}

// The bytes sent are `head`, `body` and `after` in a row. `expected` is what must be handed out
// before the end or the failure, so in a case that fails it holds the bytes that were good up to
// that point.
struct BodyCase {
  const char* name;
  std::string head;                 // the whole head, empty line included
  std::string body;                 // the body as sent
  std::string after;                // after the body; a body framed by length leaves them unread
  std::optional<std::string> fail;  // read failure after all bytes
  std::string expected;
  std::string error;  // empty: a clean end
};

// Runs a body case three ways: one reader for everything, whole and byte by byte; and the head
// from a reader of its own, so that what the body reader takes from the rest can be counted.
void RunBodyCase(const BodyCase& c) {
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(std::string(c.name) + ", " + PieceName(piece));
    {
      ScriptedReader connection(c.head + c.body + c.after, piece, c.fail);
      AnswerReader reader(connection);
      AnswerHead head;
      // A failed ASSERT leaves only this function, so the remaining cases of the calling test
      // still run.
      ASSERT_EQ(reader.ReadHead(head).text(), "");
      const BodyOutcome outcome = ReadBody(reader.Body());
      EXPECT_EQ(outcome.bytes, c.expected);
      EXPECT_EQ(outcome.error, c.error);
      // The connection gives one byte at a time here, so a Read that returns more must have gone
      // back for another before answering. A caller would then wait for data although some had
      // already arrived.
      if (piece == kByteByByte) {
        EXPECT_LE(outcome.largest_read, 1u) << "waited for more bytes";
      }
    }
    // The head comes whole in both rounds; only the rest follows `piece`. As the two are separate
    // readers, the count in `rest` leaves out the head.
    ScriptedReader head_part(c.head, kWhole);
    ScriptedReader rest(c.body + c.after, piece, c.fail);
    ConcatReader connection(head_part, rest);
    AnswerReader reader(connection);
    AnswerHead head;
    ASSERT_EQ(reader.ReadHead(head).text(), "");
    // The head ends with its empty line, so nothing beyond it may be asked for before the body is
    // read.
    EXPECT_EQ(rest.consumed(), 0u);
    const BodyOutcome outcome = ReadBody(reader.Body());
    EXPECT_EQ(outcome.bytes, c.expected);
    EXPECT_EQ(outcome.error, c.error);
    // Only a length tells beforehand where the body ends, so only there can the reader be held to
    // the exact byte. Other framings may take more into the read buffer, and a case that fails has
    // no complete body to compare with.
    if (c.error.empty() && head.framing == Framing::kLength) {
      EXPECT_EQ(rest.consumed(), c.body.size()) << "read past the body";
    }
  }
}

// Placed after a body as the answer that would follow on the same connection. A reader that runs
// past its body hands out some of these bytes or takes them from the connection, and either one
// fails the case.
const std::string kNext = "HTTP/1.1 200 OK\r\n\r\n";

// A body shorter than its length hands out what came and then fails: "hello" under a length of 10
// gives 5 bytes and "unexpected EOF", never a clean end. 100000 bytes take the reader through many
// refills of its buffer.
TEST(AnswerBodyTest, Length) {
  const std::string head5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string large(100000, 'x');
  const BodyCase cases[] = {
      {"exact", head5, "hello", kNext, std::nullopt, "hello", ""},
      {"larger than the read buffer", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", large,
       kNext, std::nullopt, large, ""},
      {"cut short", head10, "hello", "", std::nullopt, "hello", "unexpected EOF"},
      {"nothing of it", head10, "", "", std::nullopt, "", "unexpected EOF"},
      {"read failure", head10, "hel", "", kReset, "hel", kReset},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

// Only the zero chunk with its trailers and the empty line is a clean end, so a stream that stops
// anywhere earlier is "unexpected EOF", even after the line "0". Data of the chunks before a fault
// is handed out first.
TEST(AnswerBodyTest, Chunked) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string large(100000, 'x');
  // Sizes are hexadecimal: "A" is 10 and "186a0" is 100000, while "000" ends the body like "0".
  // Sixteen f digits are the largest 64-bit size and are accepted; 1 with sixteen zeros is one too
  // many. Blanks may follow the digits, but after them only an extension or the line end, so "5 5"
  // is refused rather than read as 5 or 55. Extensions are skipped, also when a quoted value holds
  // a semicolon.
  const BodyCase cases[] = {
      {"two chunks", head, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", kNext, std::nullopt,
       "hello world", ""},
      {"extensions and trailers", head,
       "5;name=value\r\nhello\r\nA ; x=\"q;r\"\r\n0123456789\r\n000;last\r\n"
       "Expires: never\r\nX: y\r\n\r\n",
       kNext, std::nullopt, "hello0123456789", ""},
      {"bare LF line ends", head, "5\nhello\n0\nX: y\n\n", kNext, std::nullopt, "hello", ""},
      {"blanks before the line end", head, "5 \t\r\nhello\r\n0\t\n\r\n", kNext, std::nullopt,
       "hello", ""},
      {"empty body", head, "0\r\n\r\n", kNext, std::nullopt, "", ""},
      {"chunk larger than the read buffer", head, "186a0\r\n" + large + "\r\n0\r\n\r\n", kNext,
       std::nullopt, large, ""},
      {"largest chunk size", head, "ffffffffffffffff\r\nabc", "", std::nullopt, "abc",
       "unexpected EOF"},

      {"cut in a size", head, "5\r\nhello\r\n1", "", std::nullopt, "hello", "unexpected EOF"},
      {"cut in an extension", head, "5;ext", "", std::nullopt, "", "unexpected EOF"},
      {"cut in data", head, "5\r\nhel", "", std::nullopt, "hel", "unexpected EOF"},
      {"cut in the CRLF after data", head, "5\r\nhello\r", "", std::nullopt, "hello",
       "unexpected EOF"},
      {"cut after the last chunk", head, "5\r\nhello\r\n0\r\n", "", std::nullopt, "hello",
       "unexpected EOF"},
      {"cut in a trailer", head, "0\r\nExpires: ne", "", std::nullopt, "", "unexpected EOF"},
      {"cut in the final CRLF", head, "0\r\n\r", "", std::nullopt, "", "unexpected EOF"},
      {"read failure in data", head, "5\r\nhel", "", kReset, "hel", kReset},
      {"read failure in a size", head, "5\r\nhello\r\n", "", kReset, "hello", kReset},

      {"size not hex", head, "zz\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"size missing", head, "\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"signed size", head, "-5\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"0x prefix", head, "0x5\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"garbage after a blank", head, "5 x\r\nhello\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"a digit after a blank", head, "5 5\r\nhello\r\n", "", std::nullopt, "",
       "malformed chunked encoding: invalid chunk size"},
      {"size beyond 64 bits", head, "10000000000000000\r\n", "", std::nullopt, "",
       "malformed chunked encoding: chunk size too large"},
      {"CR without LF in a size line", head, "5\rhello\r\n", "", std::nullopt, "",
       "malformed chunked encoding: CR not followed by LF"},
      {"data longer than its size", head, "5\r\nhelloX\r\n0\r\n\r\n", "", std::nullopt, "hello",
       "malformed chunked encoding: missing CRLF after chunk data"},
      {"CR without LF after data", head, "5\r\nhello\rX", "", std::nullopt, "hello",
       "malformed chunked encoding: missing CRLF after chunk data"},
      {"two CRs after data", head, "5\r\nhello\r\r\n0\r\n\r\n", "", std::nullopt, "hello",
       "malformed chunked encoding: missing CRLF after chunk data"},
      {"CR without LF at the end", head, "0\r\n\rX", "", std::nullopt, "",
       "malformed chunked encoding: CR not followed by LF"},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(AnswerBodyTest, ChunkedTrailerLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Trailer lines and the final empty line, exactly `total` bytes.
  auto trailer = [](std::size_t total) { return "X: " + std::string(total - 7, 'v') + "\r\n\r\n"; };
  // The count starts after the "0" line, so the chunk and the size lines are not part of it. In
  // `trailer`, 7 bytes go to "X: " and the two line ends: a total of 10 leaves 3 for the value.
  // The data "a" is handed out in both cases, as the trailer is read after it.
  const BodyCase cases[] = {
      {"exactly the limit", head, "1\r\na\r\n0\r\n" + trailer(kMaxHeaderBlockBytes), kNext,
       std::nullopt, "a", ""},
      {"one byte over", head, "1\r\na\r\n0\r\n" + trailer(kMaxHeaderBlockBytes + 1), "",
       std::nullopt, "a", kTrailerLimitText},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);
}

TEST(AnswerBodyTest, UntilCloseAndEmpty) {
  const std::string http10 = "HTTP/1.0 200 OK\r\n\r\n";
  // Until close, the end of the stream is the clean end and the bytes are handed on as they are,
  // even when they look like a last chunk. For 204, 304 and length 0, the bytes in `after` must
  // not show up in the body.
  const BodyCase cases[] = {
      {"until close", http10, "all of it\r\n0\r\n\r\n", "", std::nullopt, "all of it\r\n0\r\n\r\n",
       ""},
      {"until close, nothing", http10, "", "", std::nullopt, "", ""},
      {"until close, read failure", http10, "some", "", kReset, "some", kReset},
      {"204 with a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", "hello",
       std::nullopt, "", ""},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "", "0\r\n\r\n",
       std::nullopt, "", ""},
      {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", kNext, std::nullopt, "", ""},
  };
  for (const BodyCase& c : cases) RunBodyCase(c);

  SCOPED_TRACE("an empty body does not touch the connection");
  ScriptedReader head_part("HTTP/1.1 204 No Content\r\n\r\n", kWhole);
  ScriptedReader rest("hello", kWhole);
  ConcatReader connection(head_part, rest);
  AnswerReader reader(connection);
  AnswerHead head;
  ASSERT_EQ(reader.ReadHead(head).text(), "");
  EXPECT_EQ(ReadBody(reader.Body()).bytes, "");
  // Counts attempts, not bytes: on a connection that stays open, even a read that brings nothing
  // could block for good when the server has no more to send.
  EXPECT_EQ(rest.reads(), 0);
}

// The reader starts out with an empty body, so asking too early gives a clean end and leaves the
// head on the connection unread.
TEST(AnswerBodyTest, BeforeAnyHeadTheBodyIsEmpty) {
  ScriptedReader connection("HTTP/1.1 200 OK\r\n\r\nbody", kWhole);
  AnswerReader reader(connection);
  EXPECT_EQ(ReadBody(reader.Body()).bytes, "");
  EXPECT_EQ(connection.reads(), 0);
}

// Answers one after another on one connection: what a body leaves buffered is the next head.
TEST(AnswerBodyTest, AnswersInARow) {
  // The chunked body must take its final empty line with it, and the length body must stop after
  // "de"; a byte too few or too many would spoil the next status line. The 100 answer sits between
  // two final ones, to show that interim answers are skipped later on a connection as well.
  const std::string input =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nde"
      "HTTP/1.1 204 No Content\r\n\r\n";
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(PieceName(piece));
    ScriptedReader connection(input, piece);
    AnswerReader reader(connection);
    std::vector<std::string> seen;
    for (;;) {
      AnswerHead head;
      const Error error = reader.ReadHead(head);
      if (error) {
        seen.push_back(error.text());
        break;
      }
      // Reads the body to its end before the next turn, so that the next ReadHead starts at a
      // status line.
      const BodyOutcome body = ReadBody(reader.Body());
      // Adds the error text as well, so a body that fails changes the entry instead of going
      // unnoticed.
      seen.push_back(std::to_string(head.status) + " " + body.bytes + body.error);
    }
    // The 100 answer leaves no entry, and the last one is "EOF", not "unexpected EOF", because the
    // stream ends between two answers. The extra parentheses keep the macro from splitting the
    // list at its commas.
    EXPECT_EQ(seen, (std::vector<std::string>{"200 abc", "404 de", "204 ", "EOF"}));
  }
}

}  // namespace
}  // namespace qrc::http
