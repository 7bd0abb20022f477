// Answer bodies for the benchmarks and the fixed-answer server, generated in memory and the same on
// every run (a fixed pseudo-random sequence). Every body is one JSON object whose last member is
// "code":"E42", so a decoder must read all of it to find the code. Also their gzip form. Knows
// nothing of HTTP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qrc::bench {

// The typical error answer of the task service.
inline constexpr std::string_view kTypicalErrorBody = R"({"code":"E42"})";
// What every generated body ends with, and what the tool prints for it.
inline constexpr std::string_view kBodyEnd = R"("code":"E42"})";
inline constexpr std::string_view kExpectedCode = "E42";

// The kinds of generated body.
enum class BodyKind {
  kMixed,       // members of every kind: strings with escapes and non-ASCII text, numbers,
                // literals, nested arrays and objects
  kStrings,     // long string values, mostly plain text, some escapes and non-ASCII text
  kWhitespace,  // blanks, tabs and line breaks between a few small members
};

// A run of whole members, each followed by a comma, about `bytes` long (never longer): the part
// of a body that repeats. `seed` picks the pseudo-random sequence.
std::string MemberRun(BodyKind kind, std::size_t bytes, unsigned seed = 1);

// A body of exactly `bytes` bytes (at least 64): "{", members, blanks to fill, kBodyEnd.
std::string GenerateBody(BodyKind kind, std::size_t bytes);

// {"a":[{"a":[...]}],"code":"E42"} with `depth` levels, arrays and objects alternating.
std::string DeepNestingBody(std::size_t depth);

// `data` as one gzip member (RFC 1952), deflated at zlib's default level, as a service would.
std::string GzipMember(std::string_view data);

}  // namespace qrc::bench
