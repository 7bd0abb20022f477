// Helpers shared by the fuzz targets: a byte source that serves the input in pieces whose sizes
// are drawn from a seed, the seed taken from the input itself, an abort that says what broke, and
// an independent UTF-8 validator. Nothing here knows any parser.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "byte_reader.h"
#include "error.h"

namespace qrc::fuzz {

// Reports a broken property and aborts, which libFuzzer records as a crash with this input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void Check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) Fail(what, detail);
}

// FNV-1a over the whole input: the split pattern follows from the bytes without using any of
// them up, so seeds can be plain files.
inline std::uint64_t HashBytes(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

// xorshift64*; never seeded with 0.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed == 0 ? 0x9e3779b97f4a7c15u : seed) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1du;
  }
  // A size in [1, limit].
  std::size_t Size(std::size_t limit) { return 1 + static_cast<std::size_t>(Next() % limit); }

 private:
  std::uint64_t state_;
};

// Piece sizes for one run: a fixed size, or sizes drawn at random up to a bound that the seed
// picks (small bounds cut every token apart, large ones keep most of them whole).
class Pieces {
 public:
  static Pieces Whole() { return Pieces(0, 0); }
  static Pieces Fixed(std::size_t size) { return Pieces(size, 0); }
  static Pieces Random(std::uint64_t seed) {
    static constexpr std::size_t kBounds[] = {2, 7, 64, 700, 65536};
    return Pieces(0, seed | 1, kBounds[seed % std::size(kBounds)]);
  }

  // The most bytes the next read may hand out or ask for, given `cap`.
  std::size_t Next(std::size_t cap) {
    if (fixed_ != 0) return std::min(cap, fixed_);
    if (bound_ == 0) return cap;
    return std::min(cap, rng_.Size(bound_));
  }

 private:
  Pieces(std::size_t fixed, std::uint64_t seed, std::size_t bound = 0)
      : fixed_(fixed), bound_(bound), rng_(seed) {}

  std::size_t fixed_;
  std::size_t bound_;
  Rng rng_;
};

// Serves `data` in pieces, then the end of the stream, or `fail_text` when one is given.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::string_view data, Pieces pieces,
              std::optional<std::string> fail_text = std::nullopt)
      : data_(data), pieces_(pieces), fail_text_(std::move(fail_text)) {}

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    Check(cap > 0, "Read called with cap 0");
    if (pos_ == data_.size()) {
      ++reads_at_end_;
      if (fail_text_) error = Error(*fail_text_);
      return 0;
    }
    const std::size_t n = std::min(pieces_.Next(cap), data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::size_t consumed() const { return pos_; }
  int reads_at_end() const { return reads_at_end_; }

 private:
  std::string_view data_;
  Pieces pieces_;
  std::optional<std::string> fail_text_;
  std::size_t pos_ = 0;
  int reads_at_end_ = 0;
};

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, nothing cut off. Written from the RFC's table, apart from the code under test.
inline bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b <= 0x7F) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// An error text fit for the one printed line: no line feed or carriage return in it.
inline bool IsOneLine(std::string_view text) {
  return text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

inline std::string_view AsView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qrc::fuzz
