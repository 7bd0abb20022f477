// Pure parsers of an HTTP/1.1 answer: the head (status line, header fields, interim answers, the
// framing decision) and the chunked transfer coding. Bytes in; consumed / need more / failed out.
// They do no I/O and keep no copy of the input beyond the values of the fields that they report:
// the caller buffers and offers the unconsumed rest again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace qrc::http {

// Limits, each tied to the error it produces. The header block of one answer (status line, field
// lines and the empty line, line endings included) may have up to kMaxHeaderBlockBytes bytes, else
// "answer header block exceeds 10485760 bytes"; the trailer section of a chunked body likewise,
// else "answer trailer section exceeds 10485760 bytes". A sixth interim answer before the final
// one fails with "more than 5 interim answers".
inline constexpr std::size_t kMaxHeaderBlockBytes = std::size_t{10} * 1024 * 1024;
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

enum class ParseStatus { kNeedMore, kDone, kFailed };

struct ParseProgress {
  std::size_t consumed;  // bytes of the input used up; never more than its size
  ParseStatus status;
};

// The head of one answer, fed in pieces. Interim answers (100..199 except 101) are skipped with
// their fields; the head of the first other answer is the result.
class HeadParser {
 public:
  // Consumes whole lines from the front of `bytes`. kNeedMore: all but the last, incomplete line
  // is consumed; offer that rest again, with more bytes after it (a line already searched is not
  // searched again). kDone: head() is the final answer's head, and the bytes after `consumed` are
  // its body. kFailed: error() says why; offer nothing more.
  ParseProgress Parse(std::string_view bytes);

  const AnswerHead& head() const { return head_; }
  const Error& error() const { return error_; }

  // After kNeedMore: the most bytes, > 0, worth reading before the current answer's head is
  // either complete or known to pass kMaxHeaderBlockBytes. Counts from the end of the input.
  std::size_t BytesToDecide() const { return kMaxHeaderBlockBytes + 1 - block_bytes_ - scanned_; }

 private:
  ParseStatus Line(std::string_view line);
  ParseStatus StatusLine(std::string_view line);
  ParseStatus FieldLine(std::string_view line);
  ParseStatus FoldLine(std::string_view line);
  void EndOfField();
  ParseStatus EndOfHead();
  void ContentLengthField(std::string_view value);
  ParseStatus Fail(std::string text);

  AnswerHead head_;
  Error error_;
  std::size_t block_bytes_ = 0;  // bytes of the current answer's complete head lines
  std::size_t scanned_ = 0;      // bytes of the pending incomplete line searched for LF
  int interim_answers_ = 0;
  bool status_read_ = false;  // the current answer's status line has been read
  bool interim_ = false;

  // The field line read last, which a folded line may still continue (RFC 9112 5.2). Only the
  // fields that the head reports or that decide the framing keep their value until it is complete.
  enum class Field {
    kNone,
    kOther,
    kContentLength,
    kTransferEncoding,
    kLocation,
    kContentEncoding
  };
  Field field_ = Field::kNone;  // kNone: no field line yet in this answer's head
  std::string field_value_;     // its value so far, each fold already replaced by one SP

  // Fields of the final answer that decide its framing, judged when its head is complete.
  bool content_length_seen_ = false;
  std::uint64_t content_length_ = 0;
  std::string content_length_text_;  // the first value, as received
  std::optional<std::string> content_length_error_;
  bool transfer_encoding_seen_ = false;
  std::string transfer_encoding_;  // all such fields, joined with ", " (RFC 9110 5.3)
};

// The chunked transfer coding (RFC 9112 7.1), framing only: the caller moves each chunk's data
// itself and reports it with TakeData. Chunk extensions and trailer fields are discarded.
class ChunkedDecoder {
 public:
  enum class Status { kData, kNeedMore, kDone, kFailed };
  struct Progress {
    std::size_t consumed;
    Status status;
  };

  // Consumes framing bytes from the front of `bytes` until chunk data begins (kData:
  // data_left() > 0, nothing of the data consumed), the input runs out (kNeedMore: all of it
  // consumed), the body ends (kDone: nothing after its last byte consumed), or the framing is
  // malformed (kFailed: error() holds the whole message).
  Progress Parse(std::string_view bytes);

  std::uint64_t data_left() const { return data_left_; }
  // Marks `n` (<= data_left()) bytes of chunk data as delivered.
  void TakeData(std::uint64_t n);

  const Error& error() const { return error_; }

 private:
  enum class State {
    kSizeStart,     // the first hex digit of a chunk size
    kSize,          // further hex digits
    kSizeBlank,     // blanks after the size (BWS before ";")
    kExtension,     // a chunk extension, skipped up to LF
    kSizeLf,        // CR seen at the end of the size line
    kData,          // data_left_ > 0
    kDataEnd,       // the CRLF after chunk data
    kDataLf,        // CR seen after chunk data
    kTrailerStart,  // start of a trailer line or of the final empty line
    kTrailer,       // inside a trailer line
    kFinalLf,       // CR seen at the start of a line after the last chunk
    kDone,
    kFailed,
  };

  Status Fail(std::string_view what);
  Status EndOfSizeLine();

  State state_ = State::kSizeStart;
  std::uint64_t size_ = 0;
  std::uint64_t data_left_ = 0;
  std::size_t trailer_bytes_ = 0;
  Error error_;
};

}  // namespace qrc::http
