// The tool's entry: checks that exactly one argument is given, submits a task request for that
// package code, and prints the one line of outcome: the failure's text, the error code that the
// service returned, or "Succeeded". The exit status is 0 whatever happens.
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "task_records.h"
#include "task_submission.h"

namespace {

constexpr std::string_view kUsageLine = "Use QuorvexRobotCli [spkgName]";
constexpr std::string_view kSucceededLine = "Succeeded";

}  // namespace

int main(int argc, char** argv) {
  qrc::platform::PrepareProcess();
  if (argc != 2) {
    qrc::platform::WriteOutputLine(kUsageLine);
    return 0;
  }

  qrc::TasksRequest body;
  body.SpkgCode = argv[1];
  body.IgnoreCallout = false;
  qrc::TaskResult result;
  qrc::TasksError task_error;

  const qrc::Error err = qrc::SubmitTask(body, result, task_error);
  if (err) {
    qrc::platform::WriteOutputLine(err.text());
  } else if (!task_error.Code.empty()) {
    qrc::platform::WriteOutputLine(task_error.Code);
  } else {
    qrc::platform::WriteOutputLine(kSucceededLine);
  }
  return 0;
}
