// Fuzz target for the answer body decoding: the input is the body. It is decoded into both answer
// records whole, one byte per read and in pieces drawn from the input, and the outcome must not
// depend on the pieces nor on any byte after those the reader took; Code stays valid UTF-8 and
// every error text is one line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz_support.h"
#include "task_records.h"

namespace qrc::fuzz {
namespace {

constexpr std::string_view kUnsetCode = "(unset)";
constexpr std::string_view kMismatchPrefix = "type mismatch: ";
constexpr std::string_view kReadFailure = "read tcp: connection reset by peer";

struct Outcome {
  bool failed = false;
  std::string text;
  std::string code;          // TasksError: Code afterwards; TaskResult: "" or "filled"
  std::size_t consumed = 0;  // bytes the decoding took from the stream
  bool operator==(const Outcome& other) const {
    return failed == other.failed && text == other.text && code == other.code;
  }
};

std::optional<std::string> Tail(bool fail) {
  if (fail) return std::string(kReadFailure);
  return std::nullopt;
}

template <typename Record>
Outcome Decode(std::string_view body, Pieces pieces, bool fail_at_end) {
  PieceReader reader(body, pieces, Tail(fail_at_end));
  Record record;
  if constexpr (std::is_same_v<Record, TasksError>) record.Code = kUnsetCode;
  const Error error = DecodeAnswerBody(reader, record);
  Outcome out{static_cast<bool>(error), error.text(), {}, reader.consumed()};
  if constexpr (std::is_same_v<Record, TasksError>) {
    out.code = record.Code;
  } else {
    out.code = record.Result.empty() ? "" : "filled";
  }
  return out;
}

bool IsMismatch(const Outcome& o) {
  return o.failed && std::string_view(o.text).starts_with(kMismatchPrefix);
}

void CheckOne(const Outcome& o, bool is_error_record) {
  Check(!o.failed || !o.text.empty(), "a failure without text");
  Check(IsOneLine(o.text), "error text is not one line", o.text);
  Check(IsValidUtf8(o.text), "error text is not valid UTF-8", o.text);
  if (is_error_record) {
    Check(IsValidUtf8(o.code), "Code is not valid UTF-8", o.code);
    // Only a success or a type mismatch may store anything.
    if (o.failed && !IsMismatch(o)) Check(o.code == kUnsetCode, "Code written on a failure");
  } else {
    Check(o.code.empty(), "TaskResult.Result filled");
  }
}

template <typename Record>
Outcome DecodeEveryWay(std::string_view body, std::uint64_t seed, bool fail_at_end) {
  const bool is_error_record = std::is_same_v<Record, TasksError>;
  const Outcome whole = Decode<Record>(body, Pieces::Whole(), fail_at_end);
  CheckOne(whole, is_error_record);
  const Outcome bytes = Decode<Record>(body, Pieces::Fixed(1), fail_at_end);
  Check(bytes == whole, "one byte per read differs from whole", bytes.text);
  const Outcome pieces = Decode<Record>(body, Pieces::Random(seed), fail_at_end);
  Check(pieces == whole, "pieces differ from whole", pieces.text);

  // Read one byte at a time, the reader took exactly the bytes it needed: the same stream cut
  // right after them must give the same outcome.
  Check(bytes.consumed <= body.size(), "consumed more than the body");
  if (bytes.consumed < body.size()) {
    const Outcome cut =
        Decode<Record>(body.substr(0, bytes.consumed), Pieces::Whole(), fail_at_end);
    Check(cut == whole, "outcome depends on bytes after those read", cut.text);
  }
  return whole;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace
}  // namespace qrc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrc;
  using namespace qrc::fuzz;
  const std::string_view body = AsView(data, size);
  const std::uint64_t seed = HashBytes(body);
  const bool fail_at_end = (seed >> 32) & 1;

  const Outcome result = DecodeEveryWay<TaskResult>(body, seed, fail_at_end);
  const Outcome error = DecodeEveryWay<TasksError>(body, seed >> 8, fail_at_end);

  // The two records see the same grammar; only the mismatch texts name different places.
  if (!result.failed) {
    Check(
        !error.failed || error.text.find(" at TasksError.code, expected text") != std::string::npos,
        "TaskResult accepted what TasksError rejected", error.text);
  } else if (IsMismatch(result)) {
    Check(error.text == Replace(result.text, "TaskResult", "TasksError"),
          "record mismatch texts disagree", error.text);
    Check(error.code == kUnsetCode, "Code written for a value that is not an object");
  } else {
    Check(error.failed && error.text == result.text, "syntax outcomes disagree", error.text);
  }
  return 0;
}
