// Fuzz target for the whole answer side of the exchange: SubmitTask over scripted connections,
// the input being what the service sends on one connection after another (split at
// kNextConnection): answer heads, framing, gzip, redirects and the JSON body. The line that the
// entry prints must be one line of valid UTF-8; the service's own code, which is printed as it
// came, only has to be valid UTF-8. The outcome (the line, the requests written, the places
// dialed) must not depend on how the answer bytes are split into reads: whole, one byte per read,
// or pieces drawn from the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_policies.h"
#include "fuzz_support.h"
#include "scripted_dialer.h"
#include "task_submission.h"

namespace qrc::fuzz {
namespace {

using testing::ConnectionScript;
using testing::ScriptedDialer;

// Ends the bytes of one connection; what follows is the answer on the next one.
constexpr std::string_view kNextConnection = "\n~~~\n";
constexpr std::string_view kReadFailure = "read tcp: connection reset by peer";
// More connections than the redirect limit lets the exchange make.
constexpr std::size_t kMaxConnections = policy::kMaxRedirects + 2;

std::vector<ConnectionScript> Scripts(std::string_view input, bool fail_at_end) {
  std::vector<ConnectionScript> scripts;
  for (;;) {
    const std::size_t next = input.find(kNextConnection);
    ConnectionScript& script = scripts.emplace_back();
    script.answer = std::string(input.substr(0, next));
    if (fail_at_end) script.read_failure = std::string(kReadFailure);
    if (next == std::string_view::npos || scripts.size() == kMaxConnections) return scripts;
    input.remove_prefix(next + kNextConnection.size());
  }
}

struct Outcome {
  std::string line;
  bool is_code = false;  // the line is the service's code
  std::vector<std::string> requests;
  std::vector<std::string> dialed;

  bool operator==(const Outcome&) const = default;
};

// kWhole: every read served whole; kBytes: one byte per read; kPieces: pieces from `seed`.
enum class Split { kWhole, kBytes, kPieces };

Outcome Run(const std::vector<ConnectionScript>& scripts, Split split, std::uint64_t seed) {
  std::uint64_t connection = 0;
  ScriptedDialer dialer(scripts, [&](const ConnectionScript& script) {
    const Pieces pieces = split == Split::kWhole   ? Pieces::Whole()
                          : split == Split::kBytes ? Pieces::Fixed(1)
                                                   : Pieces::Random(seed + 0x9e37 * ++connection);
    return std::make_unique<PieceReader>(script.answer, pieces, script.read_failure);
  });
  TasksRequest body;
  body.SpkgCode = "abc";
  TaskResult result;
  TasksError task_error;
  const Error err = SubmitTask(body, result, task_error, dialer.dialer());

  Outcome outcome;
  outcome.line = OutcomeLine(err, task_error);
  outcome.is_code = !err && !task_error.Code.empty();
  Check(result.Result.empty(), "the success record was filled");
  for (const testing::DialRecord& dial : dialer.dials()) {
    Check(dial.closed || dial.written.empty(), "a connection left open after SubmitTask");
    Check(dial.written.starts_with("POST ") || dial.written.starts_with("GET ") ||
              dial.written.empty(),
          "a request that is neither POST nor GET", dial.written);
    outcome.requests.push_back(dial.written);
    outcome.dialed.push_back(dial.host + ":" + std::to_string(dial.port));
  }
  // The first request and one redirected request per followed redirect answer: as many as the
  // redirect limit at most, the answer at the limit being the one not followed. A dial past them
  // is a failed one.
  Check(outcome.requests.size() <= static_cast<std::size_t>(policy::kMaxRedirects),
        "more requests than the redirect limit allows");
  return outcome;
}

void CheckLine(const Outcome& outcome) {
  Check(!outcome.line.empty(), "empty line");
  Check(IsValidUtf8(outcome.line), "the line is not valid UTF-8", outcome.line);
  if (!outcome.is_code) Check(IsOneLine(outcome.line), "the line holds CR or LF", outcome.line);
}

}  // namespace
}  // namespace qrc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrc::fuzz;
  const std::string_view input = AsView(data, size);
  const std::uint64_t seed = HashBytes(input);
  const auto scripts = Scripts(input, (seed >> 40) & 1);

  const Outcome whole = Run(scripts, Split::kWhole, seed);
  CheckLine(whole);
  Check(Run(scripts, Split::kBytes, seed) == whole, "one byte per read differs from whole",
        whole.line);
  Check(Run(scripts, Split::kPieces, seed) == whole, "pieces differ from whole", whole.line);
  return 0;
}
