// The answer side of one HTTP/1.1 exchange: reads the status line and header block (skipping
// interim answers) and frames the body by Content-Length, chunked transfer coding or the end of
// the connection. Knows nothing of JSON, redirects or compression policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byte_reader.h"
#include "error.h"

namespace qrc::http {

// Limits, each tied to the error it produces.
inline constexpr std::size_t kMaxHeaderBlockBytes = 10u * 1024u * 1024u;
inline constexpr int kMaxInterimAnswers = 5;

enum class Framing { kEmpty, kLength, kChunked, kUntilClose };

struct AnswerHead {
  int status = 0;                              // three decimal digits
  Framing framing = Framing::kEmpty;
  std::uint64_t content_length = 0;            // for kLength
  std::optional<std::string> location;         // "Location", value as received
  std::optional<std::string> content_encoding; // "Content-Encoding", value as received
};

class AnswerReader {
 public:
  explicit AnswerReader(ByteReader& connection);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Reads the head of the answer, skipping interim answers. The error text is the cause of the
  // failure only ("EOF", "unexpected EOF", a read failure unchanged, or our own message for a
  // malformed head); the caller wraps it into the transport form.
  Error ReadHead(AnswerHead& head);

  // The body of the answer whose head was read last, framed as the head says. A body cut short of
  // its declared length, or a chunked body cut short, fails with "unexpected EOF".
  ByteReader& Body();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qrc::http
