// Byte sources for tests: a fixed byte string handed out in pieces of a chosen size, ending in the
// end of the stream or in a read failure, and counting how far it was read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "byte_reader.h"

namespace qrc::testing {

class ScriptedReader : public ByteReader {
 public:
  // `piece` bytes at most per read (0: everything asked for). After the data, the end of the
  // stream, or the failure `fail_text` when it is given.
  explicit ScriptedReader(std::string data, std::size_t piece = 0,
                          std::optional<std::string> fail_text = std::nullopt)
      : data_(std::move(data)), piece_(piece), fail_text_(std::move(fail_text)) {}

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    ++reads_;
    if (pos_ == data_.size()) {
      if (fail_text_) error = Error(*fail_text_);
      reads_after_end_ += 1;
      return 0;
    }
    std::size_t n = std::min(cap, data_.size() - pos_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }
  // How often the reader asked beyond the last byte.
  int reads_after_end() const { return reads_after_end_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<std::string> fail_text_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  int reads_after_end_ = 0;
};

// The bytes in two reads: the first `split` bytes, then the rest; then the end of the stream, or
// the failure `fail_text` when it is given. Run at every split position, it puts each byte of a
// case at the edge of a read once.
class SplitReader : public ScriptedReader {
 public:
  SplitReader(std::string data, std::size_t split,
              std::optional<std::string> fail_text = std::nullopt)
      : ScriptedReader(std::move(data), 0, std::move(fail_text)), split_(split) {}

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    if (first_) {
      first_ = false;
      if (split_ > 0) return ScriptedReader::Read(buf, std::min(cap, split_), error);
    }
    return ScriptedReader::Read(buf, cap, error);
  }

 private:
  std::size_t split_;
  bool first_ = true;
};

// Cases up to this size are also run split in two at every position: a longer one would cost a
// run per byte for little more than the shorter cases show.
inline constexpr std::size_t kMaxSplitCase = 512;

// The two ways every streaming case is run: the input whole, and one byte per read.
inline constexpr std::size_t kWhole = 0;
inline constexpr std::size_t kByteByByte = 1;

// Hands `body` to `check` in every way a streaming case is run: whole, one byte per read and, for
// cases up to kMaxSplitCase bytes, split in two at every position.
// The answer must not depend on how the bytes arrive.
template <typename Check>
void ForEachDelivery(const std::string& body, Check check) {
  for (const std::size_t piece : {kWhole, kByteByByte}) {
    SCOPED_TRACE(piece == kWhole ? "whole" : "byte by byte");
    ScriptedReader reader(body, piece);
    check(static_cast<ByteReader&>(reader));
  }
  for (std::size_t split = 1; split < body.size() && body.size() <= kMaxSplitCase; ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    SplitReader reader(body, split);
    check(static_cast<ByteReader&>(reader));
  }
}

}  // namespace qrc::testing
