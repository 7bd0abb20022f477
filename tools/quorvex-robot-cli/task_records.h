// The three records of the exchange with the task service and their JSON forms: the request record
// is only ever written (EncodeRequestBody), the answer records only ever read (DecodeAnswerBody),
// through json_reader.h's scanner. Nothing here knows about HTTP.
#pragma once

#include <map>
#include <string>

#include "byte_reader.h"
#include "error.h"

namespace qrc {

struct TasksRequest {
  std::string SpkgCode;        // "spkgCode", left out when empty
  bool IgnoreCallout = false;  // "ignoreCallout", always written
};

// A success answer. `Result` takes no part in JSON: decoding only checks that the body holds an
// object (or null) and skips everything in it.
struct TaskResult {
  std::map<std::string, std::string> Result;
};

// An error answer. `Code` ("code") is what the entry reports; always valid UTF-8.
struct TasksError {
  std::string Code;
};

// The exact request body: compact JSON, keys in field order, one line feed at the end.
std::string EncodeRequestBody(const TasksRequest& request);

// Reads the first JSON value of `body` into the record. Returns as soon as the value is known to be
// complete and never reads past that point; the stream stays open. On a syntax error, end of input,
// truncation or read failure nothing is stored. On a type mismatch the members that fit are stored
// and the first mismatch is returned.
Error DecodeAnswerBody(ByteReader& body, TaskResult& record);
Error DecodeAnswerBody(ByteReader& body, TasksError& record);

}  // namespace qrc
