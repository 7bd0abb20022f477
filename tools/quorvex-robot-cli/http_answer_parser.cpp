#include "http_answer_parser.h"

#include <cstring>
#include <limits>
#include <utility>

#include "ascii.h"
#include "texts.h"

namespace qrc::http {
namespace {

constexpr std::uint64_t kMaxContentLength = std::numeric_limits<std::int64_t>::max();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 5.6.2: tchar.
bool IsTokenChar(char c) {
  if (IsDigit(c) || IsAlpha(c)) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// RFC 9110 5.6.3: OWS on both sides.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 9110 5.6.1: each element of a comma-separated list, blanks around it trimmed, empty ones
// included, in order.
template <class Visit>
void ForEachListElement(std::string_view list, Visit visit) {
  for (;;) {
    const std::size_t comma = list.find(',');
    visit(TrimBlanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A bare CR (RFC 9112 2.2) or a NUL (RFC 9110 5.5) makes a head line invalid. The line's own
// ending has been removed before this check.
bool HasForbiddenByte(std::string_view line) {
  return line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos;
}

// RFC 9110 8.6: Content-Length = 1*DIGIT; kept to what fits an int64.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxContentLength - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// ---- HeadParser ----

ParseProgress HeadParser::Parse(std::string_view bytes) {
  std::size_t consumed = 0;
  for (;;) {
    const std::string_view rest = bytes.substr(consumed);
    const std::size_t from = scanned_ < rest.size() ? scanned_ : rest.size();
    const void* lf = std::memchr(rest.data() + from, '\n', rest.size() - from);
    if (lf == nullptr) {
      scanned_ = rest.size();
      // The pending line alone already takes the block past the limit: no need to wait for more.
      if (block_bytes_ + rest.size() > kMaxHeaderBlockBytes) {
        Fail(texts::HeaderBlockTooLarge(kMaxHeaderBlockBytes));
        return {consumed, ParseStatus::kFailed};
      }
      return {consumed, ParseStatus::kNeedMore};
    }
    const auto line_size = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
    scanned_ = 0;
    consumed += line_size;
    block_bytes_ += line_size;
    if (block_bytes_ > kMaxHeaderBlockBytes) {
      Fail(texts::HeaderBlockTooLarge(kMaxHeaderBlockBytes));
      return {consumed, ParseStatus::kFailed};
    }
    // RFC 9112 2.2: a line ends in CR LF; a bare LF is accepted as well.
    std::string_view line = rest.substr(0, line_size - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const ParseStatus status = Line(line);
    if (status != ParseStatus::kNeedMore) return {consumed, status};
  }
}

ParseStatus HeadParser::Line(std::string_view line) {
  if (!status_read_) return StatusLine(line);
  if (line.empty()) return EndOfHead();
  return FieldLine(line);
}

// RFC 9112 4: status-line = HTTP-version SP status-code SP [ reason-phrase ]. The SP before an
// empty reason may be missing as well.
ParseStatus HeadParser::StatusLine(std::string_view line) {
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  constexpr std::size_t kCodeAt = 9;
  constexpr std::size_t kReasonSpAt = 12;
  const bool well_formed = line.size() >= kReasonSpAt && line.substr(0, 7) == kVersionPrefix &&
                           IsDigit(line[7]) && line[8] == ' ' && IsDigit(line[kCodeAt]) &&
                           IsDigit(line[kCodeAt + 1]) && IsDigit(line[kCodeAt + 2]) &&
                           (line.size() == kReasonSpAt || line[kReasonSpAt] == ' ') &&
                           !HasForbiddenByte(line);
  if (!well_formed) return Fail(texts::QuotedAfter(texts::kMalformedStatusLine, line));
  head_ = AnswerHead();
  head_.status =
      (line[kCodeAt] - '0') * 100 + (line[kCodeAt + 1] - '0') * 10 + (line[kCodeAt + 2] - '0');
  status_read_ = true;
  // RFC 9110 15.2: 1xx answers are interim, except 101, after which the connection changes.
  interim_ = head_.status >= 100 && head_.status <= 199 && head_.status != 101;
  if (interim_ && ++interim_answers_ > kMaxInterimAnswers) {
    return Fail(texts::TooManyInterimAnswers(kMaxInterimAnswers));
  }
  return ParseStatus::kNeedMore;
}

// RFC 9112 5: field-line = field-name ":" OWS field-value OWS. A line that starts with a blank
// continues the field line before it (obsolete line folding).
ParseStatus HeadParser::FieldLine(std::string_view line) {
  if (IsBlank(line.front())) return FoldLine(line);
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  bool well_formed = colon != std::string_view::npos && colon > 0 && !HasForbiddenByte(line);
  for (char c : name) well_formed = well_formed && IsTokenChar(c);
  if (!well_formed) return Fail(texts::QuotedAfter(texts::kMalformedHeaderLine, line));
  EndOfField();
  field_ = Field::kOther;
  if (interim_) return ParseStatus::kNeedMore;
  if (EqualsIgnoringAsciiCase(name, "content-length")) {
    field_ = Field::kContentLength;
  } else if (EqualsIgnoringAsciiCase(name, "transfer-encoding")) {
    field_ = Field::kTransferEncoding;
  } else if (EqualsIgnoringAsciiCase(name, "location")) {
    field_ = Field::kLocation;
  } else if (EqualsIgnoringAsciiCase(name, "content-encoding")) {
    field_ = Field::kContentEncoding;
  }
  if (field_ != Field::kOther) field_value_ = TrimBlanks(line.substr(colon + 1));
  return ParseStatus::kNeedMore;
}

// RFC 9112 5.2: obs-fold = OWS CRLF RWS. A user agent replaces each fold with SP and reads the
// value as one. A fold before the first field line continues nothing (RFC 9112 2.2: blanks between
// the start line and the first field) and is refused.
ParseStatus HeadParser::FoldLine(std::string_view line) {
  if (field_ == Field::kNone || HasForbiddenByte(line)) {
    return Fail(texts::QuotedAfter(texts::kMalformedHeaderLine, line));
  }
  if (field_ != Field::kOther) {
    field_value_ += ' ';
    field_value_ += TrimBlanks(line);
  }
  return ParseStatus::kNeedMore;
}

// The field line read last is complete: no fold follows.
void HeadParser::EndOfField() {
  const std::string_view value = TrimBlanks(field_value_);
  switch (field_) {
    case Field::kContentLength:
      ContentLengthField(value);
      break;
    case Field::kTransferEncoding:
      if (transfer_encoding_seen_) transfer_encoding_ += ", ";
      transfer_encoding_ += value;
      transfer_encoding_seen_ = true;
      break;
    case Field::kLocation:
      if (!head_.location) head_.location = std::string(value);
      break;
    case Field::kContentEncoding:
      if (!head_.content_encoding) head_.content_encoding = std::string(value);
      break;
    case Field::kNone:
    case Field::kOther:
      break;
  }
  field_ = Field::kNone;
  field_value_.clear();
}

// RFC 9110 8.6: several Content-Length fields, or a list in one, stand for one length only when
// all of them are the same decimal value. The first fault is kept and judged with the framing.
void HeadParser::ContentLengthField(std::string_view value) {
  ForEachListElement(value, [&](std::string_view element) {
    if (content_length_error_) return;
    const std::optional<std::uint64_t> length = ParseDecimal(element);
    if (!length) {
      content_length_error_ = texts::QuotedAfter(texts::kInvalidContentLength, value);
    } else if (!content_length_seen_) {
      content_length_seen_ = true;
      content_length_ = *length;
      content_length_text_ = std::string(element);
    } else if (*length != content_length_) {
      content_length_error_ = texts::ConflictingContentLength(content_length_text_, element);
    }
  });
}

// RFC 9112 6.3: the order in which the framing of an answer is decided.
ParseStatus HeadParser::EndOfHead() {
  EndOfField();
  if (interim_) {
    // Interim answers have no body; the next answer follows at once with a block of its own.
    status_read_ = false;
    interim_ = false;
    block_bytes_ = 0;
    return ParseStatus::kNeedMore;
  }
  if (head_.status == 204 || head_.status == 304) {
    head_.framing = Framing::kEmpty;
    return ParseStatus::kDone;
  }
  if (transfer_encoding_seen_) {
    // RFC 9112 6.1: chunked must be the last coding. No other transfer coding is decoded here,
    // so chunked alone is accepted; a Content-Length is then ignored.
    std::size_t codings = 0;
    std::string_view only;
    ForEachListElement(transfer_encoding_, [&](std::string_view coding) {
      if (coding.empty()) return;
      ++codings;
      only = coding;
    });
    if (codings != 1 || !EqualsIgnoringAsciiCase(only, "chunked")) {
      return Fail(texts::QuotedAfter(texts::kUnsupportedTransferEncoding, transfer_encoding_));
    }
    head_.framing = Framing::kChunked;
    return ParseStatus::kDone;
  }
  if (content_length_error_) return Fail(std::move(*content_length_error_));
  if (content_length_seen_) {
    head_.content_length = content_length_;
    head_.framing = content_length_ == 0 ? Framing::kEmpty : Framing::kLength;
    return ParseStatus::kDone;
  }
  head_.framing = Framing::kUntilClose;
  return ParseStatus::kDone;
}

ParseStatus HeadParser::Fail(std::string text) {
  error_ = Error(std::move(text));
  return ParseStatus::kFailed;
}

// ---- ChunkedDecoder ----

ChunkedDecoder::Progress ChunkedDecoder::Parse(std::string_view bytes) {
  std::size_t i = 0;
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (state_) {
      case State::kSizeStart:
      case State::kSize:
      case State::kSizeBlank: {
        // After blanks, what may follow is what may follow the size's last digit, but a digit.
        const int digit = state_ == State::kSizeBlank ? -1 : HexValue(c);
        if (digit >= 0) {
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return {i, Fail(texts::kChunkSizeTooLarge)};
          }
          size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
          state_ = State::kSize;
          // NOLINTNEXTLINE(bugprone-branch-clone): the last branch's failure, tested first
        } else if (state_ == State::kSizeStart) {
          return {i, Fail(texts::kInvalidChunkSize)};
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (IsBlank(c)) {
          state_ = State::kSizeBlank;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          if (EndOfSizeLine() == Status::kData) return {i + 1, Status::kData};
        } else {
          return {i, Fail(texts::kInvalidChunkSize)};
        }
        break;
      }
      case State::kExtension:
        // RFC 9112 7.1.1: extensions carry nothing we use; everything up to the LF is skipped.
        if (c == '\n' && EndOfSizeLine() == Status::kData) return {i + 1, Status::kData};
        break;
      case State::kSizeLf:
        if (c != '\n') return {i, Fail(texts::kBareCr)};
        if (EndOfSizeLine() == Status::kData) return {i + 1, Status::kData};
        break;
      case State::kData:
        return {i, Status::kData};
      case State::kDataEnd:
        if (c == '\r') {
          state_ = State::kDataLf;
        } else if (c == '\n') {
          state_ = State::kSizeStart;
        } else {
          return {i, Fail(texts::kMissingChunkEnd)};
        }
        break;
      case State::kDataLf:
        if (c != '\n') return {i, Fail(texts::kMissingChunkEnd)};
        state_ = State::kSizeStart;
        break;
      case State::kTrailerStart:
      case State::kTrailer:
      case State::kFinalLf:
        // RFC 9112 7.1.2: trailer fields are discarded; the section is bounded like a head.
        if (++trailer_bytes_ > kMaxHeaderBlockBytes) {
          state_ = State::kFailed;
          error_ = Error(texts::TrailerTooLarge(kMaxHeaderBlockBytes));
          return {i, Status::kFailed};
        }
        if (state_ == State::kFinalLf) {
          if (c != '\n') return {i, Fail(texts::kBareCr)};
          state_ = State::kDone;
          return {i + 1, Status::kDone};
        }
        if (state_ == State::kTrailer) {
          if (c == '\n') state_ = State::kTrailerStart;
        } else if (c == '\r') {
          state_ = State::kFinalLf;
        } else if (c == '\n') {
          state_ = State::kDone;
          return {i + 1, Status::kDone};
        } else {
          state_ = State::kTrailer;
        }
        break;
      case State::kDone:
        return {i, Status::kDone};
      case State::kFailed:
        return {i, Status::kFailed};
    }
  }
  switch (state_) {
    case State::kData:
      return {i, Status::kData};
    case State::kDone:
      return {i, Status::kDone};
    case State::kFailed:
      return {i, Status::kFailed};
    default:
      return {i, Status::kNeedMore};
  }
}

ChunkedDecoder::Status ChunkedDecoder::EndOfSizeLine() {
  if (size_ == 0) {
    state_ = State::kTrailerStart;
    return Status::kNeedMore;
  }
  data_left_ = size_;
  size_ = 0;
  state_ = State::kData;
  return Status::kData;
}

void ChunkedDecoder::TakeData(std::uint64_t n) {
  data_left_ -= n;
  if (data_left_ == 0 && state_ == State::kData) state_ = State::kDataEnd;
}

ChunkedDecoder::Status ChunkedDecoder::Fail(std::string_view what) {
  state_ = State::kFailed;
  error_ = Error(texts::MalformedChunked(what));
  return Status::kFailed;
}

}  // namespace qrc::http
