// Strict streaming reader for the first JSON value of a byte stream. It walks the value with an
// explicit stack (nesting is limited only by memory) and keeps no copy of it: only the top-level
// kind, the last string of each text field and the first mismatch. It knows no record types;
// task_records.cpp maps what it finds onto them. It writes no JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_reader.h"
#include "error.h"

namespace qrc {

// The kinds of JSON value, as the type-mismatch texts name them.
enum class JsonKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A text field of a record, matched against the keys at the top level of an object. A key matches
// when, with its escapes resolved, it equals `key` exactly; when no field matches exactly, ignoring
// ASCII letter case only.
struct JsonTextField {
  std::string_view key;  // ASCII only
  // Set to the last string value given to the field, escapes resolved, always valid UTF-8; left as
  // it was when no string was given.
  std::optional<std::string> value;
};

// A member matched to a field whose value was neither a string nor null.
struct JsonMismatch {
  std::size_t field;  // index into the fields handed to ReadFirstJsonValue
  JsonKind found;
};

struct JsonFirstValue {
  JsonKind kind = JsonKind::kNull;  // of the first value
  std::optional<JsonMismatch> first_mismatch;
};

// Reads the first JSON value of `in`, strictly, and returns as soon as it is known complete: at the
// closing brace or bracket, and for a string, a number or a literal at the next byte (after its
// closing quote, or the first that cannot continue it) or the end of the stream. Never reads again
// after that and never looks at what follows. Errors: "EOF" (nothing but white space), "unexpected
// EOF" (the stream ends inside the value), a syntax error text, or the stream's own failure
// unchanged. `found` and the fields' values are written only on success.
Error ReadFirstJsonValue(ByteReader& in, std::span<JsonTextField> fields, JsonFirstValue& found);

// The kind's name as the type-mismatch texts give it: "null", "bool", "number", ...
std::string_view JsonKindName(JsonKind kind);

}  // namespace qrc
