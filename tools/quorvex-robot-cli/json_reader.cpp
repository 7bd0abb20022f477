// The strict streaming JSON scanner: a state machine over a 64 KiB read buffer with a bit stack of
// open objects and arrays, no recursion and no copy of the value. Strings are resolved (escapes,
// surrogate pairs, invalid UTF-8 made U+FFFD) only where a record needs them: top-level keys, for
// matching on the fly, and the values of matched members. Its texts are in texts.h.
#include "json_reader.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

#include "texts.h"
#include "utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qrc {
namespace {

// ---- Byte classes -------------------------------------------------------------------------------

constexpr std::uint8_t kPlainStringByte = 1;  // stands for itself inside a string
constexpr std::uint8_t kSpaceByte = 2;        // white space between tokens
constexpr std::uint8_t kDigitByte = 4;

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned c = 0x20; c < 256; ++c) {
    if (c != '"' && c != '\\') classes[c] |= kPlainStringByte;
  }
  for (const char c : {' ', '\t', '\n', '\r'}) classes[static_cast<unsigned char>(c)] |= kSpaceByte;
  for (unsigned c = '0'; c <= '9'; ++c) classes[c] |= kDigitByte;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = MakeByteClasses();

inline bool IsDigit(unsigned char c) { return (kByteClasses[c] & kDigitByte) != 0; }

// ---- Skipping -----------------------------------------------------------------------------------
// The hot paths. Each Skip function returns the first byte in [p, end) that is not of its kind, or
// end. SkipPlainString and SkipSpace test 16 bytes at a time with SSE2 (baseline on x86-64) and
// finish, or on other targets do all, with the byte loop over the class table, which is what
// defines the answer; SkipDigits does the same eight bytes at a time in a machine word.

inline const unsigned char* SkipBytes(const unsigned char* p, const unsigned char* end,
                                      std::uint8_t byte_class) {
  while (p < end && (kByteClasses[*p] & byte_class) != 0) ++p;
  return p;
}

#if defined(__SSE2__)
// The index of the lowest set bit of a non-zero 16-bit mask.
inline int LowestBit(unsigned mask) { return __builtin_ctz(mask); }

inline unsigned MaskOf(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
#endif

// Plain string bytes: everything but '"', '\\' and control bytes 0x00..0x1F.
inline const unsigned char* SkipPlainString(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(v, 0x1F) == v exactly for the unsigned bytes 0x00..0x1F.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const unsigned mask = MaskOf(special);
    if (mask != 0) return p + LowestBit(mask);
    p += 16;
  }
#endif
  return SkipBytes(p, end, kPlainStringByte);
}

// White space between tokens. Compact JSON has little of it, so one compare settles the common
// case: every byte above ' ' ends a run of white space (all four white-space bytes are <= ' ').
inline const unsigned char* SkipSpace(const unsigned char* p, const unsigned char* end) {
  if (p == end || *p > ' ') return p;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i space =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmpeq_epi8(v, tab)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    const unsigned other = ~MaskOf(space) & 0xFFFFu;
    if (other != 0) return p + LowestBit(other);
    p += 16;
  }
#endif
  return SkipBytes(p, end, kSpaceByte);
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a one-letter escape stands for, or 0 when the letter starts no escape ("u" aside).
char ShortEscapeValue(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The first byte in [p, end) that is not an ASCII digit, or end. Eight bytes at a time where
// they are there: with x = byte ^ '0', a digit is x < 10, and (x + 0x76) | x has its top bit set
// exactly for the other bytes. A carry out of a non-digit byte only reaches bytes after it.
inline const unsigned char* SkipDigits(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t kZeros = 0x3030303030303030u;
  constexpr std::uint64_t kToTopBit = 0x7676767676767676u;
  constexpr std::uint64_t kTopBits = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t x = word ^ kZeros;
    const std::uint64_t other = ((x + kToTopBit) | x) & kTopBits;
    if (other != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + __builtin_ctzll(other) / 8;
      } else {
        return SkipBytes(p, end, kDigitByte);
      }
    }
    p += 8;
  }
  return SkipBytes(p, end, kDigitByte);
}

constexpr char AsciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Every byte at which no character begins becomes U+FFFD. Bytes that escapes produced are always
// whole characters, so repairing after resolving gives the same result as repairing raw bytes.
std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8CharLength(text, i);
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Matches one key, fed in pieces, against the fields' keys without storing it.
class KeyMatcher {
 public:
  static constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

  explicit KeyMatcher(std::span<const JsonTextField> fields) : fields_(fields) {}

  void Start() {
    exact_ = fields_.size() == kMaxJsonTextFields ? ~std::uint64_t{0}
                                                  : (std::uint64_t{1} << fields_.size()) - 1;
    folded_ = exact_;
    length_ = 0;
  }

  void Feed(const unsigned char* p, const unsigned char* end) {
    for (; p < end && (exact_ | folded_) != 0; ++p, ++length_) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        const std::string_view key = fields_[i].key;
        if (length_ >= key.size()) {
          exact_ &= ~bit;
          folded_ &= ~bit;
          continue;
        }
        const auto want = static_cast<unsigned char>(key[length_]);
        if (want != *p) exact_ &= ~bit;
        if (AsciiLower(want) != AsciiLower(*p)) folded_ &= ~bit;
      }
    }
  }

  // The field that the whole key matches: exactly if any does, else ignoring ASCII case.
  std::size_t Finish() const {
    std::uint64_t whole = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key.size() == length_) whole |= std::uint64_t{1} << i;
    }
    for (const std::uint64_t candidates : {exact_ & whole, folded_ & whole}) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if ((candidates >> i) & 1) return i;
      }
    }
    return kNoField;
  }

 private:
  std::span<const JsonTextField> fields_;
  std::uint64_t exact_ = 0;
  std::uint64_t folded_ = 0;
  std::size_t length_ = 0;
};

constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;

using Context = texts::JsonContext;

class Scanner {
 public:
  Scanner(ByteReader& in, std::span<JsonTextField> fields)
      : in_(in), fields_(fields), matcher_(fields), texts_(fields.size()) {}

  Error Run(JsonFirstValue& found);

 private:
  enum class State : std::uint8_t {
    kValue,            // a value must begin: at the top, after a colon, after an array's comma
    kValueOrArrayEnd,  // after '['
    kKeyOrObjectEnd,   // after '{'
    kKey,              // after an object's comma
    kColon,            // after a key
    kAfterMember,
    kAfterElement,
    kString,
    kEscape,     // after a backslash
    kHexEscape,  // among the four digits of \u
    kMinus,      // after a leading minus sign
    kZero,       // after a leading 0: only a fraction or an exponent may follow
    kInteger,
    kDecimalPoint,
    kFraction,
    kExponentMark,
    kExponentSign,
    kExponent,
    kLiteral,      // inside true, false or null
    kTopValueEnd,  // a top-level string or literal is spelled out: one more byte or the end
                   // completes it
    kDone,
  };
  enum class Step : std::uint8_t { kMore, kDone, kFailed };
  // Of one string, number or literal: the bytes ran out inside it, it ended, or it is malformed.
  enum class TokenStep : std::uint8_t { kMore, kEnded, kFailed };

  // What becomes of a string's bytes: dropped, fed to the key matcher, or kept as a field's value.
  enum class Role : std::uint8_t { kSkip, kMatchKey, kCapture };

  Step Consume(const unsigned char* p, const unsigned char* end);
  TokenStep ConsumeString(const unsigned char*& p, const unsigned char* end);
  TokenStep ConsumeNumber(const unsigned char*& p, const unsigned char* end);
  TokenStep ConsumeLiteral(const unsigned char*& p, const unsigned char* end);
  Error AtEndOfStream() const;

  void NoteValue(JsonKind kind);
  void BeginString(bool is_key, Role role);
  void EndString();

  void Push(bool is_object);
  bool TopIsObject() const { return (stack_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  // String content, for roles other than kSkip.
  void TakeBytes(const unsigned char* p, const unsigned char* end);
  void TakeCodeUnit(std::uint32_t unit);
  void FlushPendingSurrogate();

  // A token that has not ended: the bytes ran out inside it, or it is malformed.
  static Step Unfinished(TokenStep step) {
    return step == TokenStep::kMore ? Step::kMore : Step::kFailed;
  }
  // Where the bytes ran out: the position to take up again with the next read.
  Step Suspend(State state) {
    state_ = state;
    return Step::kMore;
  }
  TokenStep TokenMore(State state) {
    state_ = state;
    return TokenStep::kMore;
  }
  Step Fail(unsigned char c, Context context) {
    error_ = Error(texts::JsonSyntaxError(c, context));
    return Step::kFailed;
  }
  TokenStep TokenFail(unsigned char c, Context context) {
    Fail(c, context);
    return TokenStep::kFailed;
  }

  ByteReader& in_;
  std::span<JsonTextField> fields_;
  KeyMatcher matcher_;
  std::vector<std::optional<std::string>> texts_;  // committed to fields_ on success only

  State state_ = State::kValue;
  std::vector<std::uint64_t> stack_;  // bit set: object, clear: array; one bit per open level
  std::size_t depth_ = 0;

  JsonKind top_kind_ = JsonKind::kNull;
  std::optional<JsonMismatch> first_mismatch_;
  std::size_t member_field_ = KeyMatcher::kNoField;  // of the top-level member after its colon

  bool string_is_key_ = false;
  Role role_ = Role::kSkip;
  std::size_t capture_field_ = 0;
  std::string capture_;
  std::uint32_t code_unit_ = 0;
  int hex_digits_ = 0;
  std::uint32_t pending_high_ = 0;  // a high-surrogate escape waiting for its low half, or 0

  std::string_view literal_;
  std::size_t literal_pos_ = 0;

  Error error_;
};

Error Scanner::Run(JsonFirstValue& found) {
  assert(fields_.size() <= kMaxJsonTextFields);
  // Not value-initialised: only bytes that a read stored are looked at.
  const std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
  for (;;) {
    Error read_error;
    const char* data = nullptr;  // `buffer`, or bytes that the reader lends
    const std::size_t n = in_.ReadInPlace(buffer.get(), kReadBufferBytes, data, read_error);
    if (n == 0) {
      if (read_error) return read_error;
      if (Error end = AtEndOfStream()) return end;
      break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const Step step = Consume(bytes, bytes + n);
    if (step == Step::kFailed) return error_;
    if (step == Step::kDone) break;
  }
  found.kind = top_kind_;
  found.first_mismatch = first_mismatch_;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (texts_[i]) fields_[i].value = std::move(texts_[i]);
  }
  return Error();
}

Error Scanner::AtEndOfStream() const {
  if (depth_ == 0) {
    switch (state_) {
      case State::kValue:
        return Error(std::string(texts::kEndOfStream));
      case State::kZero:
      case State::kInteger:
      case State::kFraction:
      case State::kExponent:
      case State::kTopValueEnd:
        return Error();
      default:
        break;
    }
  }
  return Error(std::string(texts::kUnexpectedEnd));
}

// The grammar: every byte of the value is judged here or in ConsumeString, ConsumeNumber and
// ConsumeLiteral, which it hands each token to, and every syntax error gets its text in one of
// them. Each position between tokens is a label, entered from state_ when a read's bytes begin
// there and left with Suspend when they run out; going from one position to the next is a jump.
// Returns kDone as soon as the value is complete; the bytes after it are left untouched. Runs of
// white space, plain string bytes and digits are taken whole by the Skip helpers.
Scanner::Step Scanner::Consume(const unsigned char* p, const unsigned char* const end) {
  unsigned char c = 0;
  switch (state_) {
    case State::kValue:
      goto value;
    case State::kValueOrArrayEnd:
      goto value_or_array_end;
    case State::kKeyOrObjectEnd:
      goto key_or_object_end;
    case State::kKey:
      goto key;
    case State::kColon:
      goto colon;
    case State::kAfterMember:
      goto after_member;
    case State::kAfterElement:
      goto after_element;
    case State::kString:
    case State::kEscape:
    case State::kHexEscape:
      goto string;
    case State::kMinus:
    case State::kZero:
    case State::kInteger:
    case State::kDecimalPoint:
    case State::kFraction:
    case State::kExponentMark:
    case State::kExponentSign:
    case State::kExponent:
      goto number;
    case State::kLiteral:
      goto literal;
    case State::kTopValueEnd:
      goto top_value_end;
    case State::kDone:
      return Step::kDone;
  }

value:  // at the top, after a colon, after an array's comma
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kValue);
  c = *p++;
  goto begin_value;

value_or_array_end:  // after '['
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kValueOrArrayEnd);
  c = *p++;
  if (c == ']') goto close;
  goto begin_value;

begin_value:  // `c`, already taken, must begin a value
  switch (c) {
    case '{':
      NoteValue(JsonKind::kObject);
      Push(true);
      goto key_or_object_end;
    case '[':
      NoteValue(JsonKind::kArray);
      Push(false);
      goto value_or_array_end;
    case '"':
      role_ = Role::kSkip;
      NoteValue(JsonKind::kString);  // may make this string a capture
      BeginString(false, role_);
      goto string;
    case 't':
    case 'f':
    case 'n':
      NoteValue(c == 'n' ? JsonKind::kNull : JsonKind::kBool);
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_pos_ = 1;
      goto literal;
    case '-':
      state_ = State::kMinus;
      break;
    case '0':
      state_ = State::kZero;
      break;
    default:
      if (!IsDigit(c)) return Fail(c, Context::kBeginValue);
      state_ = State::kInteger;
      break;
  }
  NoteValue(JsonKind::kNumber);
  goto number;

key_or_object_end:  // after '{'
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kKeyOrObjectEnd);
  c = *p++;
  if (c == '"') goto begin_key;
  if (c == '}') goto close;
  return Fail(c, Context::kBeginKey);

key:  // after an object's comma
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kKey);
  c = *p++;
  if (c != '"') return Fail(c, Context::kBeginKey);
  goto begin_key;

begin_key:
  BeginString(true, depth_ == 1 && !fields_.empty() ? Role::kMatchKey : Role::kSkip);
  goto string;

colon:
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kColon);
  c = *p;
  if (c != ':') return Fail(c, Context::kAfterKey);
  ++p;
  goto value;

after_value:  // a value inside an object or an array has ended
  if (TopIsObject()) goto after_member;
  goto after_element;

after_member:
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kAfterMember);
  c = *p++;
  if (c == ',') goto key;
  if (c == '}') goto close;
  return Fail(c, Context::kAfterMember);

after_element:
  p = SkipSpace(p, end);
  if (p == end) return Suspend(State::kAfterElement);
  c = *p++;
  if (c == ',') goto value;
  if (c == ']') goto close;
  return Fail(c, Context::kAfterElement);

close:  // the closing brace or bracket of the innermost level, taken
  if (--depth_ == 0) {
    state_ = State::kDone;
    return Step::kDone;
  }
  goto after_value;

string:
  if (const TokenStep step = ConsumeString(p, end); step != TokenStep::kEnded)
    return Unfinished(step);
  if (string_is_key_) goto colon;
  if (depth_ != 0) goto after_value;
  goto top_value_end;

number:
  if (const TokenStep step = ConsumeNumber(p, end); step != TokenStep::kEnded)
    return Unfinished(step);
  // The byte that ended the number is not part of it: at the top it is never looked at.
  if (depth_ == 0) return Step::kDone;
  goto after_value;

literal:
  if (const TokenStep step = ConsumeLiteral(p, end); step != TokenStep::kEnded)
    return Unfinished(step);
  if (depth_ != 0) goto after_value;
  goto top_value_end;

top_value_end:
  // A top-level string or literal is spelled out: like a number, it is known complete only with
  // one more byte or the end of the stream, so a read failure right after it still counts.
  if (p == end) return Suspend(State::kTopValueEnd);
  return Step::kDone;
}

// Inside a string, from the state it is in: plain runs, escapes and the closing quote, for as many
// bytes as there are; when they run out, state_ says where.
Scanner::TokenStep Scanner::ConsumeString(const unsigned char*& p, const unsigned char* const end) {
  if (state_ == State::kEscape) goto escape;
  if (state_ == State::kHexEscape) goto hex_escape;
  for (;;) {
    {
      const unsigned char* const run_end = SkipPlainString(p, end);
      // An empty run must not reach TakeBytes: it would end a pending surrogate escape.
      if (role_ != Role::kSkip && run_end != p) TakeBytes(p, run_end);
      p = run_end;
      if (p == end) return TokenMore(State::kString);
      const unsigned char b = *p++;
      if (b == '"') {
        EndString();
        return TokenStep::kEnded;
      }
      if (b != '\\') return TokenFail(b, Context::kInString);
    }
  escape:
    if (p == end) return TokenMore(State::kEscape);
    if (*p == 'u') {
      ++p;
      code_unit_ = 0;
      hex_digits_ = 0;
    } else {
      const unsigned char c = *p;
      const char value = ShortEscapeValue(c);
      if (value == 0) return TokenFail(c, Context::kInEscape);
      ++p;
      if (role_ != Role::kSkip) {
        const auto byte = static_cast<unsigned char>(value);
        TakeBytes(&byte, &byte + 1);
      }
      continue;
    }
  hex_escape:
    for (; hex_digits_ < 4; ++hex_digits_, ++p) {
      if (p == end) return TokenMore(State::kHexEscape);
      const int digit = HexValue(*p);
      if (digit < 0) return TokenFail(*p, Context::kInHexEscape);
      code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(digit);
    }
    if (role_ != Role::kSkip) TakeCodeUnit(code_unit_);
  }
}

// Inside a number (RFC 8259 section 6), from the state it is in, for as many bytes as there are.
// It ends at the first byte that cannot continue it, which is left in place.
Scanner::TokenStep Scanner::ConsumeNumber(const unsigned char*& p, const unsigned char* const end) {
  unsigned char c = 0;
  switch (state_) {
    case State::kMinus:
      goto minus;
    case State::kZero:
      goto zero;
    case State::kDecimalPoint:
      goto decimal_point;
    case State::kFraction:
      goto fraction;
    case State::kExponentMark:
      goto exponent_mark;
    case State::kExponentSign:
      goto exponent_sign;
    case State::kExponent:
      goto exponent;
    default:
      goto integer;
  }

minus:
  if (p == end) return TokenMore(State::kMinus);
  c = *p;
  if (!IsDigit(c)) return TokenFail(c, Context::kInNumber);
  ++p;
  if (c == '0') goto zero;
  goto integer;

zero:  // after a leading 0: only a fraction or an exponent may follow
  if (p == end) return TokenMore(State::kZero);
  goto integer_end;

integer:
  p = SkipDigits(p, end);
  if (p == end) return TokenMore(State::kInteger);
  goto integer_end;

integer_end:
  c = *p;
  if (c == '.') {
    ++p;
    goto decimal_point;
  }
  if (c == 'e' || c == 'E') {
    ++p;
    goto exponent_mark;
  }
  return TokenStep::kEnded;

decimal_point:
  if (p == end) return TokenMore(State::kDecimalPoint);
  c = *p;
  if (!IsDigit(c)) return TokenFail(c, Context::kAfterDecimalPoint);
  ++p;
  goto fraction;

fraction:
  p = SkipDigits(p, end);
  if (p == end) return TokenMore(State::kFraction);
  c = *p;
  if (c == 'e' || c == 'E') {
    ++p;
    goto exponent_mark;
  }
  return TokenStep::kEnded;

exponent_mark:
  if (p == end) return TokenMore(State::kExponentMark);
  if (*p == '+' || *p == '-') ++p;
  goto exponent_sign;

exponent_sign:
  if (p == end) return TokenMore(State::kExponentSign);
  c = *p;
  if (!IsDigit(c)) return TokenFail(c, Context::kInExponent);
  ++p;
  goto exponent;

exponent:
  p = SkipDigits(p, end);
  if (p == end) return TokenMore(State::kExponent);
  return TokenStep::kEnded;
}

// Inside true, false or null, for as many letters as there are.
Scanner::TokenStep Scanner::ConsumeLiteral(const unsigned char*& p,
                                           const unsigned char* const end) {
  for (; p < end; ++p) {
    const char expected = literal_[literal_pos_];
    if (*p != static_cast<unsigned char>(expected)) {
      error_ = Error(texts::JsonLiteralSyntaxError(*p, literal_, expected));
      return TokenStep::kFailed;
    }
    if (++literal_pos_ == literal_.size()) {
      ++p;
      return TokenStep::kEnded;
    }
  }
  return TokenMore(State::kLiteral);
}

// Records what the record layer needs of a value about to begin at the current depth.
void Scanner::NoteValue(JsonKind kind) {
  if (depth_ == 0) {
    top_kind_ = kind;
    return;
  }
  if (depth_ != 1 || !TopIsObject() || member_field_ == KeyMatcher::kNoField) return;
  const std::size_t field = member_field_;
  member_field_ = KeyMatcher::kNoField;
  if (kind == JsonKind::kString) {
    role_ = Role::kCapture;
    capture_field_ = field;
  } else if (kind != JsonKind::kNull && !first_mismatch_) {
    first_mismatch_ = JsonMismatch{field, kind};
  }
}

void Scanner::BeginString(bool is_key, Role role) {
  state_ = State::kString;
  string_is_key_ = is_key;
  role_ = role;
  pending_high_ = 0;
  if (role == Role::kMatchKey) matcher_.Start();
  if (role == Role::kCapture) capture_.clear();
}

// At the closing quote: what the string was read for is done.
void Scanner::EndString() {
  if (role_ != Role::kSkip) FlushPendingSurrogate();
  if (string_is_key_) {
    if (depth_ == 1) {
      member_field_ = role_ == Role::kMatchKey ? matcher_.Finish() : KeyMatcher::kNoField;
    }
  } else if (role_ == Role::kCapture) {
    texts_[capture_field_] = RepairUtf8(capture_);
  }
}

// Opens the next level as an object or an array.
inline void Scanner::Push(bool is_object) {
  const std::size_t word = depth_ / 64;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (word == stack_.size()) [[unlikely]] {
    stack_.push_back(0);
  }
  if (is_object) {
    stack_[word] |= bit;
  } else {
    stack_[word] &= ~bit;
  }
  ++depth_;
}

void Scanner::TakeBytes(const unsigned char* p, const unsigned char* end) {
  FlushPendingSurrogate();
  if (role_ == Role::kCapture) {
    capture_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
  } else {
    matcher_.Feed(p, end);
  }
}

// A \u escape: surrogate pairs combine; a surrogate outside a pair gives U+FFFD, and the escape
// that follows it is read on its own.
void Scanner::TakeCodeUnit(std::uint32_t unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  std::uint32_t cp = unit;
  if (pending_high_ != 0 && low) {
    cp = 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00);
    pending_high_ = 0;
  } else {
    FlushPendingSurrogate();
    if (high) {
      pending_high_ = unit;
      return;
    }
    if (low) cp = kReplacementCodePoint;
  }
  unsigned char utf8[4];
  const std::size_t length = EncodeUtf8(cp, utf8);
  TakeBytes(utf8, utf8 + length);
}

void Scanner::FlushPendingSurrogate() {
  if (pending_high_ == 0) return;
  pending_high_ = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(kReplacementCharacter.data());
  TakeBytes(bytes, bytes + kReplacementCharacter.size());
}

}  // namespace

Error ReadFirstJsonValue(ByteReader& in, std::span<JsonTextField> fields, JsonFirstValue& found) {
  return Scanner(in, fields).Run(found);
}

std::string_view JsonKindName(JsonKind kind) {
  return texts::kJsonKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace qrc
