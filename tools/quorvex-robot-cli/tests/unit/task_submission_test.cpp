// SubmitTask over scripted connections, for every row of the exchange's table that they can play
// (tests/exchange/exchange_table.h): the service's answers served whole, one byte per read (rows
// whose answers are up to kMaxByteByByte bytes) and split in two at every position (rows whose
// answers are up to testing::kMaxSplitCase bytes), the row's environment as the only one, and for
// each delivery
// the line that the entry prints, the requests written on each dial and where they went; for
// redirects, how much of an answer was read before its connection was closed.
#include "task_submission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../exchange/exchange_table.h"
#include "scripted_dialer.h"
#include "test_readers.h"

namespace qrc {
namespace {

using exchange::Row;
using exchange::Step;

// What a read on an open, idle connection gets here, where a socket would wait for ever: a row
// whose line shows it read there.
constexpr std::string_view kReadOnIdleConnection =
    "read on an open connection with nothing to come";

// Rows whose longest answer is up to this size are also served one byte per read; those up to
// testing::kMaxSplitCase bytes are also split in two at every position. The large bodies stream
// through whole only.
constexpr std::size_t kMaxByteByByte = 1 << 20;

// One connection of the row's service as a scripted connection: the bytes sent until it closes,
// then the end of the stream, or a read failure.
testing::ConnectionScript Scripted(const exchange::ConnectionScript& connection) {
  testing::ConnectionScript script{.write_failure = connection.write_failure,
                                   .dial_failure = connection.dial_failure};
  for (const Step& step : connection.steps) {
    if (step.kind == Step::Kind::kSend) {
      script.answer += step.Sent();
    } else if (step.kind == Step::Kind::kFill) {
      script.answer.append(step.count, step.bytes[0]);
    } else if (step.kind == Step::Kind::kHang) {
      script.read_failure = std::string(kReadOnIdleConnection);
      break;
    } else if (step.kind == Step::Kind::kFail) {
      script.read_failure = step.bytes;
      break;
    } else {
      break;  // kClose; the others are not played here (RunsInProcess)
    }
  }
  return script;
}

// How the answer bytes reach SubmitTask: `piece` bytes at most per read (testing::kWhole: as
// many as asked for), or, with `split`, the first `split` bytes and then the rest.
struct Delivery {
  std::size_t piece = testing::kWhole;
  std::size_t split = 0;

  std::string Name() const {
    if (split != 0) return "split at " + std::to_string(split);
    return piece == testing::kWhole ? "whole" : "byte by byte";
  }
};

std::vector<Delivery> Deliveries(const std::vector<testing::ConnectionScript>& scripts) {
  std::size_t longest = 0;
  for (const testing::ConnectionScript& s : scripts) longest = std::max(longest, s.answer.size());
  std::vector<Delivery> out = {{testing::kWhole}};
  if (longest > 0 && longest <= kMaxByteByByte) out.push_back({testing::kByteByByte});
  for (std::size_t split = 1; split < longest && longest <= testing::kMaxSplitCase; ++split) {
    out.push_back({testing::kWhole, split});
  }
  return out;
}

// The row's environment, and nothing of the test process's own.
policy::EnvironmentLookup EnvironmentOf(const Row& row) {
  return [env = row.env](const char* name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& entry : env) {
      if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
  };
}

// Where a request was meant to go: the host and port of its Host field.
std::string HostOf(const std::string& request) {
  const std::size_t start = request.find("\r\nHost: ");
  if (start == std::string::npos) return "";
  const std::size_t end = request.find("\r\n", start + 2);
  return request.substr(start + 8, end - start - 8);
}

std::vector<Row> InProcessRows() {
  std::vector<Row> rows = exchange::Rows();
  std::erase_if(rows, [](const Row& row) { return !exchange::RunsInProcess(row); });
  return rows;
}

class Exchange : public ::testing::TestWithParam<Row> {};

TEST_P(Exchange, PrintsTheLineAndSendsTheRequests) {
  const Row& row = GetParam();
  std::vector<testing::ConnectionScript> scripts;
  for (const exchange::ConnectionScript& c : row.service) scripts.push_back(Scripted(c));
  TasksRequest body;
  body.SpkgCode = row.args.at(0);

  for (const Delivery& delivery : Deliveries(scripts)) {
    SCOPED_TRACE(delivery.Name());
    testing::ScriptedDialer dialer(
        scripts, [&](const testing::ConnectionScript& script) -> std::unique_ptr<ByteReader> {
          if (delivery.split != 0) {
            return std::make_unique<testing::SplitReader>(script.answer, delivery.split,
                                                          script.read_failure);
          }
          return std::make_unique<testing::ScriptedReader>(script.answer, delivery.piece,
                                                           script.read_failure);
        });
    TaskResult result;
    TasksError task_error;
    const Error err = SubmitTask(body, result, task_error, dialer.dialer(), EnvironmentOf(row));

    exchange::ExpectLine(std::string(OutcomeLine(err, task_error)), row.line);
    EXPECT_TRUE(result.Result.empty());
    const auto& dials = dialer.dials();
    ASSERT_EQ(dials.size(), row.requests.size()) << "one dial per request";
    for (std::size_t i = 0; i < dials.size(); ++i) {
      SCOPED_TRACE("dial " + std::to_string(i + 1));
      EXPECT_EQ(exchange::Printable(dials[i].written), exchange::Printable(row.requests[i]));
      const std::string dialed = dials[i].host + ":" + std::to_string(dials[i].port);
      EXPECT_EQ(dialed, row.dialed.empty() ? HostOf(row.requests[i]) : row.dialed.at(i));
      // Every connection made is closed before SubmitTask returns.
      EXPECT_EQ(dials[i].closed, !scripts[i].dial_failure.has_value());
    }
    if (row.first_answer_read && delivery.piece == testing::kByteByByte) {
      EXPECT_EQ(dials.at(0).answer_read, *row.first_answer_read);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Exchange, ::testing::ValuesIn(InProcessRows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return p.param.name; });

}  // namespace
}  // namespace qrc
