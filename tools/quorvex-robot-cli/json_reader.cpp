// The strict streaming JSON scanner: a state machine over a 64 KiB read buffer with a bit stack of
// open objects and arrays, no recursion and no copy of the value. Strings are resolved (escapes,
// surrogate pairs, invalid UTF-8 made U+FFFD) only where a record needs them: top-level keys, to
// match them against the fields, and the values of matched members.
#include "json_reader.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <vector>

#include "ascii.h"
#include "texts.h"
#include "utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qrc {
namespace {

// ---- Where a syntax error was found: "invalid character '<byte>' <context>" ---------------------

struct SyntaxContexts {
  std::string_view begin_value = "looking for beginning of value";
  std::string_view begin_key = "looking for beginning of object key string";
  std::string_view after_key = "after object key";
  std::string_view after_member = "after object key:value pair";
  std::string_view after_element = "after array element";
  std::string_view in_string = "in string literal";
  std::string_view in_escape = "in string escape code";
  std::string_view in_hex_escape = "in \\u hexadecimal character escape";
  std::string_view in_number = "in numeric literal";
  std::string_view after_decimal_point = "after decimal point in numeric literal";
  std::string_view in_exponent = "in exponent of numeric literal";
};
constexpr SyntaxContexts kContext;

static_assert(std::size(texts::kJsonKindNames) == static_cast<std::size_t>(JsonKind::kObject) + 1 &&
                  texts::kJsonKindNames[static_cast<std::size_t>(JsonKind::kNull)] == "null" &&
                  texts::kJsonKindNames[static_cast<std::size_t>(JsonKind::kObject)] == "object",
              "the kind names follow JsonKind");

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

// ---- Skipping -----------------------------------------------------------------------------------

// The first byte in [p, end) that is not of `byte_class`, or end.
inline const unsigned char* Skip(const unsigned char* p, const unsigned char* end,
                                 std::uint8_t byte_class) {
  while (p < end && (kByteClasses[*p] & byte_class) != 0) ++p;
  return p;
}

// Plain string bytes: all but '"', '\\' and control bytes 0x00..0x1F, 16 at a time with SSE2
// (baseline on x86-64), the rest by Skip. Without it the mixed body takes 1.28 times as long.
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
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  return Skip(p, end, kPlainStringByte);
}

// The byte that a one-letter escape stands for, or 0 when the letter starts no escape ("u" aside).
char ShortEscapeValue(unsigned char c) {
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  constexpr std::string_view kValues = "\"\\/\b\f\n\r\t";
  const std::size_t i = kLetters.find(static_cast<char>(c));
  return i == std::string_view::npos ? '\0' : kValues[i];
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

constexpr std::size_t kReadBufferBytes = std::size_t{64} * 1024;
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

class Scanner {
 public:
  Scanner(ByteReader& in, std::span<JsonTextField> fields)
      : in_(in), fields_(fields), texts_(fields.size()) {
    for (const JsonTextField& field : fields)
      longest_key_ = std::max(longest_key_, field.key.size());
  }

  Error Run(JsonFirstValue& found);

 private:
  // The positions of the grammar where the bytes of a read may run out.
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
  // Of one read's bytes: they ran out inside the value, it is complete, or it is malformed.
  enum class Step : std::uint8_t { kMore, kDone, kFailed };

  // What becomes of a string's bytes: dropped, kept as a top-level key to match, or kept as a
  // field's value.
  enum class Role : std::uint8_t { kSkip, kKey, kCapture };

  Step Consume(const unsigned char* p, const unsigned char* end);
  Error AtEndOfStream() const;

  Role NoteValue(JsonKind kind);
  void BeginString(bool is_key, Role role);
  void EndString();
  std::size_t MatchKey() const;

  void Push(bool is_object);
  bool TopIsObject() const { return (stack_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  // String content, for roles other than kSkip.
  void TakeBytes(const unsigned char* p, const unsigned char* end);
  void TakeCodeUnit(std::uint32_t unit);
  void FlushPendingSurrogate();

  // Where the bytes ran out: the position to take up again with the next read.
  Step Suspend(State state) {
    state_ = state;
    return Step::kMore;
  }
  Step Fail(unsigned char c, std::string_view where) {
    error_ = Error(texts::JsonSyntaxError(c, where));
    return Step::kFailed;
  }

  ByteReader& in_;
  std::span<JsonTextField> fields_;
  std::size_t longest_key_ = 0;
  std::vector<std::optional<std::string>> texts_;  // committed to fields_ on success only

  State state_ = State::kValue;
  std::vector<std::uint64_t> stack_;  // bit set: object, clear: array; one bit per open level
  std::size_t depth_ = 0;

  JsonKind top_kind_ = JsonKind::kNull;
  std::optional<JsonMismatch> first_mismatch_;
  std::size_t member_field_ = kNoField;  // of the top-level member after its colon

  bool string_is_key_ = false;
  Role role_ = Role::kSkip;
  std::size_t capture_field_ = 0;
  // A key kept to be matched, cut at longest_key_ + 1 bytes (too long for any field), or a
  // captured value.
  std::string text_;
  std::uint32_t code_unit_ = 0;
  int hex_digits_ = 0;
  std::uint32_t pending_high_ = 0;  // a high-surrogate escape waiting for its low half, or 0

  std::string_view literal_;
  std::size_t literal_pos_ = 0;

  Error error_;
};

Error Scanner::Run(JsonFirstValue& found) {
  // Not value-initialised: only bytes that a read stored are looked at.
  const std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
  for (;;) {
    Error read_error;
    const std::size_t n = in_.Read(buffer.get(), kReadBufferBytes, read_error);
    if (n == 0) {
      if (read_error) return read_error;
      if (Error end = AtEndOfStream()) return end;
      break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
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

// The grammar: every byte of the value is judged here and every syntax error gets its text here.
// Each position is a label, entered from state_ when a read's bytes begin there and left with
// Suspend when they run out; going from one position to the next is a jump. Through one switch in
// a loop instead, the mixed body takes 1.49 times as long. Returns kDone as soon as the value is
// complete; the bytes after it are left untouched.
Scanner::Step Scanner::Consume(const unsigned char* p, const unsigned char* const end) {
  unsigned char c = 0;
  // clang-format off
  switch (state_) {
    case State::kValue: goto value;
    case State::kValueOrArrayEnd: goto value_or_array_end;
    case State::kKeyOrObjectEnd: goto key_or_object_end;
    case State::kKey: goto key;
    case State::kColon: goto colon;
    case State::kAfterMember: goto after_member;
    case State::kAfterElement: goto after_element;
    case State::kString: goto string;
    case State::kEscape: goto escape;
    case State::kHexEscape: goto hex_escape;
    case State::kMinus: goto minus;
    case State::kZero: goto zero;
    case State::kInteger: goto integer;
    case State::kDecimalPoint: goto decimal_point;
    case State::kFraction: goto fraction;
    case State::kExponentMark: goto exponent_mark;
    case State::kExponentSign: goto exponent_sign;
    case State::kExponent: goto exponent;
    case State::kLiteral: goto literal;
    case State::kTopValueEnd: goto top_value_end;
    case State::kDone: return Step::kDone;
  }
  // clang-format on

value:  // at the top, after a colon, after an array's comma
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kValue);
  c = *p++;
  goto begin_value;

value_or_array_end:  // after '['
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kValueOrArrayEnd);
  c = *p++;
  if (c == ']') goto close;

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
      BeginString(false, NoteValue(JsonKind::kString));
      goto string;
    case 't':
    case 'f':
    case 'n':
      NoteValue(c == 'n' ? JsonKind::kNull : JsonKind::kBool);
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_pos_ = 1;
      goto literal;
    default:
      if (c != '-' && !IsDigit(c)) return Fail(c, kContext.begin_value);
      NoteValue(JsonKind::kNumber);
      if (c == '-') goto minus;
      if (c == '0') goto zero;
      goto integer;
  }

key_or_object_end:  // after '{'
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kKeyOrObjectEnd);
  c = *p++;
  if (c == '}') goto close;
  if (c != '"') return Fail(c, kContext.begin_key);
  goto begin_key;

key:  // after an object's comma
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kKey);
  c = *p++;
  if (c != '"') return Fail(c, kContext.begin_key);

begin_key:
  BeginString(true, depth_ == 1 && !fields_.empty() ? Role::kKey : Role::kSkip);

string : {
  const unsigned char* const run_end = SkipPlainString(p, end);
  // An empty run must not reach TakeBytes: it would end a pending surrogate escape.
  if (role_ != Role::kSkip && run_end != p) TakeBytes(p, run_end);
  p = run_end;
}
  if (p == end) return Suspend(State::kString);
  c = *p++;
  if (c == '\\') goto escape;
  if (c != '"') return Fail(c, kContext.in_string);
  EndString();
  if (string_is_key_) goto colon;
  goto spelled_out;

escape:  // after a backslash
  if (p == end) return Suspend(State::kEscape);
  c = *p++;
  if (c == 'u') {
    code_unit_ = 0;
    hex_digits_ = 0;
    goto hex_escape;
  }
  {
    const auto value = static_cast<unsigned char>(ShortEscapeValue(c));
    if (value == 0) return Fail(c, kContext.in_escape);
    if (role_ != Role::kSkip) TakeBytes(&value, &value + 1);
  }
  goto string;

hex_escape:  // among the four digits of \u
  for (; hex_digits_ < 4; ++hex_digits_, ++p) {
    if (p == end) return Suspend(State::kHexEscape);
    const int digit = HexValue(*p);
    if (digit < 0) return Fail(*p, kContext.in_hex_escape);
    code_unit_ = code_unit_ * 16 + static_cast<std::uint32_t>(digit);
  }
  if (role_ != Role::kSkip) TakeCodeUnit(code_unit_);
  goto string;

colon:
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kColon);
  if (*p != ':') return Fail(*p, kContext.after_key);
  ++p;
  goto value;

  // A number (RFC 8259 section 6) ends at the first byte that cannot continue it, left in place.
minus:  // after a leading minus sign
  if (p == end) return Suspend(State::kMinus);
  c = *p++;
  if (c == '0') goto zero;
  if (!IsDigit(c)) return Fail(c, kContext.in_number);

integer:
  p = Skip(p, end, kDigitByte);
  if (p == end) return Suspend(State::kInteger);
  goto integer_end;

zero:  // after a leading 0: only a fraction or an exponent may follow
  if (p == end) return Suspend(State::kZero);

integer_end:
  if (*p == '.') {
    ++p;
    goto decimal_point;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    goto exponent_mark;
  }
  goto number_end;

decimal_point:
  if (p == end) return Suspend(State::kDecimalPoint);
  c = *p++;
  if (!IsDigit(c)) return Fail(c, kContext.after_decimal_point);

fraction:
  p = Skip(p, end, kDigitByte);
  if (p == end) return Suspend(State::kFraction);
  if (*p != 'e' && *p != 'E') goto number_end;
  ++p;

exponent_mark:
  if (p == end) return Suspend(State::kExponentMark);
  if (*p == '+' || *p == '-') ++p;

exponent_sign:
  if (p == end) return Suspend(State::kExponentSign);
  c = *p++;
  if (!IsDigit(c)) return Fail(c, kContext.in_exponent);

exponent:
  p = Skip(p, end, kDigitByte);
  if (p == end) return Suspend(State::kExponent);

number_end:  // at the top, the byte that ended the number is never looked at
  if (depth_ == 0) return Step::kDone;
  goto after_value;

literal:  // inside true, false or null
  for (; literal_pos_ < literal_.size(); ++literal_pos_, ++p) {
    if (p == end) return Suspend(State::kLiteral);
    if (*p != static_cast<unsigned char>(literal_[literal_pos_])) {
      error_ = Error(texts::JsonLiteralSyntaxError(*p, literal_, literal_[literal_pos_]));
      return Step::kFailed;
    }
  }

spelled_out:  // a string or a literal has ended
  if (depth_ != 0) goto after_value;

top_value_end:
  // A top-level string or literal is spelled out: like a number, it is known complete only with
  // one more byte or the end of the stream, so a read failure right after it still counts.
  if (p == end) return Suspend(State::kTopValueEnd);
  return Step::kDone;

after_value:  // a value inside an object or an array has ended
  if (!TopIsObject()) goto after_element;

after_member:
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kAfterMember);
  c = *p++;
  if (c == ',') goto key;
  if (c == '}') goto close;
  return Fail(c, kContext.after_member);

after_element:
  p = Skip(p, end, kSpaceByte);
  if (p == end) return Suspend(State::kAfterElement);
  c = *p++;
  if (c == ',') goto value;
  if (c == ']') goto close;
  return Fail(c, kContext.after_element);

close:  // the closing brace or bracket of the innermost level, taken
  if (--depth_ == 0) return Step::kDone;
  goto after_value;
}

// Records what the record layer needs of a value about to begin at the current depth. Returns
// what becomes of the value's bytes if it is a string: kept for the matched field, or dropped.
Scanner::Role Scanner::NoteValue(JsonKind kind) {
  if (depth_ == 0) {
    top_kind_ = kind;
    return Role::kSkip;
  }
  if (depth_ != 1 || !TopIsObject() || member_field_ == kNoField) return Role::kSkip;
  const std::size_t field = member_field_;
  member_field_ = kNoField;
  if (kind == JsonKind::kString) {
    capture_field_ = field;
    return Role::kCapture;
  }
  if (kind != JsonKind::kNull && !first_mismatch_) first_mismatch_ = JsonMismatch{field, kind};
  return Role::kSkip;
}

void Scanner::BeginString(bool is_key, Role role) {
  string_is_key_ = is_key;
  role_ = role;
  pending_high_ = 0;
  text_.clear();
}

// At the closing quote: what the string was read for is done.
void Scanner::EndString() {
  if (role_ != Role::kSkip) FlushPendingSurrogate();
  if (string_is_key_) {
    if (depth_ == 1) member_field_ = role_ == Role::kKey ? MatchKey() : kNoField;
  } else if (role_ == Role::kCapture) {
    texts_[capture_field_] = RepairUtf8(text_);
  }
}

// The field that the whole key in text_ matches: exactly if any does, else ignoring ASCII case.
std::size_t Scanner::MatchKey() const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == text_) return i;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (EqualsIgnoringAsciiCase(fields_[i].key, text_)) return i;
  }
  return kNoField;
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

// NOLINTNEXTLINE(misc-no-recursion): one level deep, the flush clears the surrogate first
void Scanner::TakeBytes(const unsigned char* p, const unsigned char* end) {
  FlushPendingSurrogate();
  std::size_t n = static_cast<std::size_t>(end - p);
  if (role_ == Role::kKey) n = std::min(n, longest_key_ + 1 - text_.size());
  text_.append(reinterpret_cast<const char*>(p), n);
}

// A \u escape: surrogate pairs combine; a surrogate outside a pair gives U+FFFD, and the escape
// that follows it is read on its own.
void Scanner::TakeCodeUnit(std::uint32_t unit) {
  char32_t cp = unit;
  if (pending_high_ != 0 && IsLowSurrogate(unit)) {
    cp = CombineSurrogates(pending_high_, unit);
    pending_high_ = 0;
  } else {
    FlushPendingSurrogate();
    if (IsHighSurrogate(unit)) {
      pending_high_ = unit;
      return;
    }
    if (IsLowSurrogate(unit)) cp = kReplacementCodePoint;
  }
  unsigned char utf8[4];
  const std::size_t length = EncodeUtf8(cp, utf8);
  TakeBytes(utf8, utf8 + length);
}

// NOLINTNEXTLINE(misc-no-recursion): one level deep, the flush clears the surrogate first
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
