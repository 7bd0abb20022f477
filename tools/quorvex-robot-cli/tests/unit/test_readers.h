// Byte sources for tests: a fixed byte string handed out in pieces of a chosen size (copied, or
// lent from the source's own buffers), ending in the end of the stream or in a read failure, and
// counting how far it was read.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// The bytes in two reads: the first `split` bytes, then the rest. Run at every split position,
// it puts each byte of a case at the edge of a read once.
class SplitReader : public ScriptedReader {
 public:
  SplitReader(std::string data, std::size_t split)
      : ScriptedReader(std::move(data)), split_(split) {}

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

// Lends every read (ReadInPlace) from a buffer of its own, which the next call overwrites and
// frees; the caller's buffer is overwritten too. A reader of it that used bytes lent by an
// earlier call, or looked in its own buffer, would see garbage (or, under AddressSanitizer, freed
// memory).
class LendingReader : public ScriptedReader {
 public:
  using ScriptedReader::ScriptedReader;

  std::size_t ReadInPlace(char* buf, std::size_t cap, const char*& data, Error& error) override {
    if (lent_) std::memset(lent_.get(), 0xEE, lent_size_);
    lent_.reset();
    lent_size_ = Read(buf, cap, error);
    if (lent_size_ > 0) {
      lent_ = std::make_unique<char[]>(lent_size_);
      std::memcpy(lent_.get(), buf, lent_size_);
      std::memset(buf, 0xEE, lent_size_);
    }
    data = lent_.get();
    return lent_size_;
  }

 private:
  std::unique_ptr<char[]> lent_;
  std::size_t lent_size_ = 0;
};

// The pieces that LendingReader hands out in ForEachDelivery.
inline constexpr std::size_t kLentPiece = 3;

// Cases up to this size are also run split in two at every position.
inline constexpr std::size_t kMaxSplitCase = 512;

// The two ways every streaming case is run: the input whole, and one byte per read.
inline constexpr std::size_t kWhole = 0;
inline constexpr std::size_t kByteByByte = 1;

// Hands `body` to `check` in every way a streaming case is run: whole, one byte per read, lent in
// pieces of kLentPiece and, for cases up to kMaxSplitCase bytes, split in two at every position.
// The answer must not depend on how the bytes arrive.
template <typename Check>
void ForEachDelivery(const std::string& body, Check check) {
  for (const std::size_t piece : {kWhole, kByteByByte}) {
    SCOPED_TRACE(piece == kWhole ? "whole" : "byte by byte");
    ScriptedReader reader(body, piece);
    check(static_cast<ByteReader&>(reader));
  }
  {
    SCOPED_TRACE("lent, 3 bytes at a time");
    LendingReader reader(body, kLentPiece);
    check(static_cast<ByteReader&>(reader));
  }
  for (std::size_t split = 1; split < body.size() && body.size() <= kMaxSplitCase; ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    SplitReader reader(body, split);
    check(static_cast<ByteReader&>(reader));
  }
}

}  // namespace qrc::testing
