// The answer side of one HTTP/1.1 exchange: reads the status line and header block (skipping
// interim answers) and frames the body by Content-Length, chunked transfer coding or the end of
// the connection. Knows nothing of JSON, redirects or compression policy.
#pragma once

#include <cstddef>
#include <memory>

#include "byte_reader.h"
#include "error.h"
#include "http_answer_parser.h"

namespace qrc::http {

// Reads answers from one connection through one read buffer (64 KiB, grown only while a single
// head line does not fit, up to kMaxHeaderBlockBytes + 1). Bytes after a body framed by length or
// chunks that were read with it stay buffered for a further ReadHead.
class AnswerReader {
 public:
  explicit AnswerReader(ByteReader& connection);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Reads the head of the answer, skipping interim answers. The error text is the cause of the
  // failure only: "EOF" when the connection ends before any byte of the answer, "unexpected EOF"
  // when it ends later, a read failure unchanged, or our own message for a malformed head; the
  // caller wraps it into the transport form. A failure is final: later calls return it again. A
  // further call reads the next answer on the connection; read the previous body to its end first.
  Error ReadHead(AnswerHead& head);

  // The body of the answer whose head was read last, framed as the head says; at its end at once
  // before a head has been read successfully. A body cut short of its declared length, or a
  // chunked body cut short, fails with "unexpected EOF"; malformed chunked framing with
  // "malformed chunked encoding: ..."; read failures of the connection pass up unchanged. Valid as
  // long as this AnswerReader.
  ByteReader& Body();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrc::http
