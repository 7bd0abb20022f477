// The I/O side of the answer: feeds the connection's bytes through one read buffer to the head
// parser and the chunked decoder, and serves the framed body. The parsing itself lives in
// http_answer_parser.cpp; nothing here interprets the head beyond its framing.
#include "http_answer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "http_answer_parser.h"
#include "texts.h"

namespace qrc::http {
namespace {

constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;
// One incomplete head line of up to kMaxHeaderBlockBytes, and the byte that decides whether the
// limit is passed.
constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBlockBytes + 1;

std::size_t Cap(std::size_t cap, std::uint64_t bound) {
  return bound < cap ? static_cast<std::size_t>(bound) : cap;
}

}  // namespace

// The reader state and, as a ByteReader, the body of the answer whose head was read last.
class AnswerReader::Impl final : public ByteReader {
 public:
  explicit Impl(ByteReader& connection) : connection_(connection) {}

  Error ReadHead(AnswerHead& head);
  std::size_t Read(char* buf, std::size_t cap, Error& error) override;

 private:
  std::size_t buffered() const { return end_ - begin_; }
  std::size_t TakeBuffered(char* buf, std::size_t cap);
  // At most `want` (> 0) body bytes the framing has promised: buffered ones first, else straight
  // from the connection. 0 ends the body: cut short, or the connection's failure.
  std::size_t TakeFramed(char* buf, std::size_t want, Error& error);
  std::size_t ReadLength(char* buf, std::size_t cap, Error& error);
  std::size_t ReadChunked(char* buf, std::size_t cap, Error& error);
  std::size_t ReadUntilClose(char* buf, std::size_t cap, Error& error);
  // Ends the body with `outcome` (empty: the end of the stream); every later Read repeats it.
  std::size_t End(Error outcome, Error& error);
  // A connection read that returned nothing: its failure, or "unexpected EOF".
  static Error CutShort(Error failure);

  ByteReader& connection_;
  // Not value-initialised: only bytes that a read stored are looked at, so the pages that a short
  // answer never reaches are never touched.
  std::unique_ptr<char[]> buffer_{new char[kReadBufferBytes]};
  std::size_t buffer_size_ = kReadBufferBytes;
  std::size_t begin_ = 0;  // buffered, unconsumed bytes are [begin_, end_)
  std::size_t end_ = 0;
  Error head_failure_;

  Framing framing_ = Framing::kEmpty;
  std::uint64_t length_left_ = 0;
  ChunkedDecoder chunked_;
  bool ended_ = false;
  Error outcome_;
};

Error AnswerReader::Impl::ReadHead(AnswerHead& head) {
  if (head_failure_) return head_failure_;
  framing_ = Framing::kEmpty;
  ended_ = false;
  outcome_ = Error();
  HeadParser parser;
  bool received = buffered() > 0;
  for (;;) {
    const ParseProgress progress =
        parser.Parse(std::string_view(buffer_.get() + begin_, buffered()));
    begin_ += progress.consumed;
    if (progress.status == ParseStatus::kDone) {
      head = parser.head();
      framing_ = head.framing;
      length_left_ = head.content_length;
      chunked_ = ChunkedDecoder();
      return Error();
    }
    if (progress.status == ParseStatus::kFailed) {
      head_failure_ = parser.error();
      return head_failure_;
    }
    // What is left is one incomplete line. Moved to the front only when the buffer is full, so a
    // line arriving in small pieces is not copied again and again; grown only when it alone fills
    // the buffer. The parser fails before such a line reaches kMaxReadBufferBytes.
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_size_) {
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
      } else {
        const std::size_t size = std::min(buffer_size_ * 2, kMaxReadBufferBytes);
        std::unique_ptr<char[]> grown(new char[size]);
        std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
        buffer_size_ = size;
      }
    }
    Error failure;
    const std::size_t n = connection_.Read(
        buffer_.get() + end_, std::min(buffer_size_ - end_, parser.BytesToDecide()), failure);
    if (n == 0) {
      if (!failure) {
        failure = Error(std::string(received ? texts::kUnexpectedEnd : texts::kEndOfStream));
      }
      head_failure_ = failure;
      return head_failure_;
    }
    received = true;
    end_ += n;
  }
}

std::size_t AnswerReader::Impl::Read(char* buf, std::size_t cap, Error& error) {
  if (ended_) {
    error = outcome_;
    return 0;
  }
  switch (framing_) {
    case Framing::kEmpty:
      return End(Error(), error);
    case Framing::kLength:
      return ReadLength(buf, cap, error);
    case Framing::kChunked:
      return ReadChunked(buf, cap, error);
    case Framing::kUntilClose:
      return ReadUntilClose(buf, cap, error);
  }
  return End(Error(), error);
}

std::size_t AnswerReader::Impl::TakeBuffered(char* buf, std::size_t cap) {
  const std::size_t n = std::min(cap, buffered());
  std::memcpy(buf, buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

std::size_t AnswerReader::Impl::TakeFramed(char* buf, std::size_t want, Error& error) {
  if (buffered() > 0) return TakeBuffered(buf, want);
  Error failure;
  const std::size_t n = connection_.Read(buf, want, failure);
  if (n == 0) return End(CutShort(failure), error);
  return n;
}

// Buffered bytes first, then the connection straight into the caller's buffer, never asking for
// more than the length has left.
std::size_t AnswerReader::Impl::ReadLength(char* buf, std::size_t cap, Error& error) {
  if (length_left_ == 0) return End(Error(), error);
  const std::size_t want = Cap(cap, length_left_);
  const std::size_t n = TakeFramed(buf, want, error);
  if (n == 0) return 0;
  length_left_ -= n;
  return n;
}

// Framing bytes go through the read buffer; chunk data goes from the buffer, or from the
// connection straight into the caller's buffer, capped by what the chunk has left. One chunk's
// data at most per call.
std::size_t AnswerReader::Impl::ReadChunked(char* buf, std::size_t cap, Error& error) {
  while (chunked_.data_left() == 0) {
    const ChunkedDecoder::Progress progress =
        chunked_.Parse(std::string_view(buffer_.get() + begin_, buffered()));
    begin_ += progress.consumed;
    switch (progress.status) {
      case ChunkedDecoder::Status::kData:
        break;
      case ChunkedDecoder::Status::kDone:
        return End(Error(), error);
      case ChunkedDecoder::Status::kFailed:
        return End(chunked_.error(), error);
      case ChunkedDecoder::Status::kNeedMore: {
        begin_ = end_ = 0;
        Error failure;
        const std::size_t n = connection_.Read(buffer_.get(), buffer_size_, failure);
        if (n == 0) return End(CutShort(failure), error);
        end_ = n;
        break;
      }
    }
  }
  const std::size_t want = Cap(cap, chunked_.data_left());
  const std::size_t n = TakeFramed(buf, want, error);
  if (n == 0) return 0;
  chunked_.TakeData(n);
  return n;
}

std::size_t AnswerReader::Impl::ReadUntilClose(char* buf, std::size_t cap, Error& error) {
  if (buffered() > 0) return TakeBuffered(buf, cap);
  Error failure;
  const std::size_t n = connection_.Read(buf, cap, failure);
  if (n == 0) return End(failure, error);
  return n;
}

std::size_t AnswerReader::Impl::End(Error outcome, Error& error) {
  ended_ = true;
  outcome_ = std::move(outcome);
  error = outcome_;
  return 0;
}

Error AnswerReader::Impl::CutShort(Error failure) {
  if (failure) return failure;
  return Error(std::string(texts::kUnexpectedEnd));
}

AnswerReader::AnswerReader(ByteReader& connection) : impl_(std::make_unique<Impl>(connection)) {}

AnswerReader::~AnswerReader() = default;

Error AnswerReader::ReadHead(AnswerHead& head) { return impl_->ReadHead(head); }

ByteReader& AnswerReader::Body() { return *impl_; }

}  // namespace qrc::http
