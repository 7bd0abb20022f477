// SubmitTask: the one exchange with the task service, on the caller's thread. Encodes the request,
// decides on the proxy, connects, writes the request, reads the answer head, follows redirects by
// the client's rules, and decodes the last answer's body (through the gzip reader when it is
// compressed) into the record that its status chooses. Each answer's connection is dropped before
// the exchange goes on or returns, whatever was left unread. Failures of the exchange itself are
// wrapped once, into the transport form. Every connection is made through `dial`: the system's
// sockets unless a test hands in its own.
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
