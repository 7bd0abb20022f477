// SubmitTask: the one exchange with the task service. Encodes the request, connects, writes the
// request bytes, reads the answer head, classifies the answer by its status and hands the body to
// the decoding. Failures of the exchange itself come back in the transport form. Every connection
// is made through `dial`: the system's sockets unless a test hands in its own.
#pragma once

#include <string_view>

#include "client_policies.h"
#include "error.h"
#include "platform/platform.h"
#include "task_records.h"

namespace qrc {

Error SubmitTask(const TasksRequest& body, TaskResult& result, TasksError& task_error,
                 const platform::Dialer& dial = platform::Dial,
                 const policy::EnvironmentLookup& environment = platform::GetEnvironment);

// The one line that a run of SubmitTask ends with: its failure's text, else the error code that
// the service returned, else "Succeeded". A view of `err`'s text, of the code or of the fixed text.
std::string_view OutcomeLine(const Error& err, const TasksError& task_error);

}  // namespace qrc
