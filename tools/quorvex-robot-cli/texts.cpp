// The messages built from parts, each in one function. Every message is built by appending, which
// also keeps g++ 12's -Wrestrict false positive on `"literal" + std::string` out of optimised
// builds.
#include "texts.h"

#include "quoting.h"

namespace qrc::texts {
namespace {

// `parts` one after another.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

}  // namespace

std::string TransportFailure(std::string_view url, std::string_view cause) {
  return Join({"Post ", QuoteLiteral(url), ": ", cause});
}

std::string UnsupportedScheme(std::string_view scheme) {
  return Join({"unsupported protocol scheme ", QuoteLiteral(scheme)});
}

std::string RedirectLimit(int limit) {
  return Join({"stopped after ", std::to_string(limit), " redirects"});
}

std::string MissingLocation(int status) {
  return Join({std::to_string(status), " response missing Location header"});
}

std::string BadLocation(std::string_view location, std::string_view parser_message) {
  return Join({"failed to parse Location header ", QuoteLiteral(location), ": ", parser_message});
}

std::string QuotedAfter(std::string_view before, std::string_view value) {
  return Join({before, QuoteBytes(value)});
}

std::string ConflictingContentLength(std::string_view first, std::string_view other) {
  return Join(
      {"conflicting Content-Length values ", QuoteBytes(first), " and ", QuoteBytes(other)});
}

std::string HeaderBlockTooLarge(std::size_t limit) {
  return Join({"answer header block exceeds ", std::to_string(limit), " bytes"});
}

std::string TrailerTooLarge(std::size_t limit) {
  return Join({"answer trailer section exceeds ", std::to_string(limit), " bytes"});
}

std::string TooManyInterimAnswers(int limit) {
  return Join({"more than ", std::to_string(limit), " interim answers"});
}

std::string MalformedChunked(std::string_view what) {
  return Join({"malformed chunked encoding: ", what});
}

std::string FlateCorruptInput(std::string_view detail) {
  if (detail.empty()) return "flate: corrupt input";
  return Join({"flate: corrupt input: ", detail});
}

std::string BadUrlEscape(std::string_view escape) {
  return Join({"invalid URL escape ", QuoteLiteral(escape)});
}

std::string BadPort(std::string_view port) {
  return Join({"invalid port ", QuoteLiteral(Join({":", port})), " after host"});
}

std::string BadHostCharacter(std::string_view character) {
  return Join({"invalid character ", QuoteLiteral(character), " in host name"});
}

std::string BadIpLiteral(std::string_view literal) {
  return Join({"invalid IP literal ", QuoteLiteral(Join({"[", literal, "]"})), " in host"});
}

std::string BadAfterIpLiteral(std::string_view character) {
  return Join({"invalid character ", QuoteLiteral(character), " after IP literal host"});
}

std::string JsonSyntaxError(unsigned char byte, std::string_view context) {
  return Join({"invalid character '", ShowByte(byte), "' ", context});
}

std::string JsonLiteralSyntaxError(unsigned char byte, std::string_view literal, char expected) {
  return JsonSyntaxError(
      byte, Join({"in literal ", literal, " (expecting '", std::string_view(&expected, 1), "')"}));
}

std::string JsonMemberMismatch(std::string_view found, std::string_view record,
                               std::string_view key, std::string_view expected) {
  return Join({"type mismatch: JSON ", found, " at ", record, ".", key, ", expected ", expected});
}

std::string JsonRecordMismatch(std::string_view found, std::string_view record) {
  return Join({"type mismatch: JSON ", found, " at ", record, ", expected a ", record, " object"});
}

}  // namespace qrc::texts
