// The answer side of one HTTP/1.1 exchange: reads the status line and header block (skipping
// interim answers) and frames the body by Content-Length, chunked transfer coding or the end of
// the connection. Knows nothing of JSON, redirects or compression policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "byte_reader.h"
#include "error.h"

namespace qrc::http {

// Limits, each tied to the error it produces. The header block of one answer (status line, field
// lines and the empty line, line endings included) may have up to kMaxHeaderBlockBytes bytes, else
// "answer header block exceeds 10485760 bytes"; the trailer section of a chunked body likewise,
// else "answer trailer section exceeds 10485760 bytes". A sixth interim answer before the final
// one fails with "more than 5 interim answers".
inline constexpr std::size_t kMaxHeaderBlockBytes = 10u * 1024u * 1024u;
inline constexpr int kMaxInterimAnswers = 5;

// kEmpty: 204, 304 or Content-Length 0. kLength: a Content-Length above 0. kChunked: the last
// transfer coding is chunked (any Content-Length is then ignored). kUntilClose: neither.
enum class Framing { kEmpty, kLength, kChunked, kUntilClose };

struct AnswerHead {
  int status = 0;  // three decimal digits
  Framing framing = Framing::kEmpty;
  std::uint64_t content_length = 0;  // for kLength; at most 2^63 - 1
  // The first "Location" and "Content-Encoding" fields as received, each fold read as one SP and
  // blanks around the value trimmed.
  std::optional<std::string> location;
  std::optional<std::string> content_encoding;
};

// Reads answers from one connection through one read buffer (64 KiB, grown only while a single
// head line does not fit, up to kMaxHeaderBlockBytes + 1). The body reader never reads the
// connection past the end of a body framed by length or chunks, so bytes after it stay buffered
// for a further ReadHead.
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
