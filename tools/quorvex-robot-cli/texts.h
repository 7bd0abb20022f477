// Every fixed text that the tool can print, each named once (but the platform layer's own: its
// dial causes and system messages), the functions that build a message from parts, and the ways
// text is quoted: into a message (as a string literal, as escaped bytes, one byte shown as a
// character) and into a URL (percent-encoding). The modules decide when a text applies; this one
// only says how it reads. Wire vocabulary (header names, media types, JSON keys) stays with the
// module that speaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qrc::texts {

// ---- The end of a stream: any reader, the answer head, the JSON value ----
inline constexpr std::string_view kEndOfStream = "EOF";               // before the first byte
inline constexpr std::string_view kUnexpectedEnd = "unexpected EOF";  // inside something begun

// ---- The entry's lines ----
inline constexpr std::string_view kUsageLine = "Use QuorvexRobotCli [spkgName]";
inline constexpr std::string_view kSucceeded = "Succeeded";

// ---- The exchange ----
// "Post "<url>": <cause>": every failure of the exchange itself, `url` quoted as a literal.
std::string TransportFailure(std::string_view url, std::string_view cause);
// "unsupported protocol scheme "<scheme>""
std::string UnsupportedScheme(std::string_view scheme);
inline constexpr std::string_view kNoHostInUrl = "no host in URL";

// ---- Client policies ----
// The refusal points to a public page that explains the attack: a CGI request header "Proxy:"
// arrives as the variable HTTP_PROXY and would send the request through the sender's proxy.
inline constexpr std::string_view kCgiProxyRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/";
// "stopped after <limit> redirects"
std::string RedirectLimit(int limit);
// "<status> response missing Location header"
std::string MissingLocation(int status);
// "failed to parse Location header <quoted value>: <parser message>"
std::string BadLocation(std::string_view location, std::string_view parser_message);

// ---- The answer head and the chunked framing ----
// Each followed by the offending text quoted by QuoteBytes.
inline constexpr std::string_view kMalformedStatusLine = "malformed HTTP status line ";
inline constexpr std::string_view kMalformedHeaderLine = "malformed header line ";
inline constexpr std::string_view kUnsupportedTransferEncoding = "unsupported transfer encoding ";
inline constexpr std::string_view kInvalidContentLength = "invalid Content-Length ";
// "<before><QuoteBytes(value)>"
std::string QuotedAfter(std::string_view before, std::string_view value);
// "conflicting Content-Length values "<first>" and "<other>""
std::string ConflictingContentLength(std::string_view first, std::string_view other);
// "answer header block exceeds <limit> bytes", "answer trailer section exceeds <limit> bytes",
// "more than <limit> interim answers".
std::string HeaderBlockTooLarge(std::size_t limit);
std::string TrailerTooLarge(std::size_t limit);
std::string TooManyInterimAnswers(int limit);
// "malformed chunked encoding: <what>", with one of the details below.
std::string MalformedChunked(std::string_view what);
inline constexpr std::string_view kChunkSizeTooLarge = "chunk size too large";
inline constexpr std::string_view kInvalidChunkSize = "invalid chunk size";
inline constexpr std::string_view kMissingChunkEnd = "missing CRLF after chunk data";
inline constexpr std::string_view kBareCr = "CR not followed by LF";

// ---- gzip and deflate ----
inline constexpr std::string_view kGzipInvalidHeader = "gzip: invalid header";
inline constexpr std::string_view kGzipInvalidChecksum = "gzip: invalid checksum";
inline constexpr std::string_view kFlateOutOfMemory = "flate: out of memory";
inline constexpr std::string_view kFlateInternal = "flate: internal decoder error";
// "flate: corrupt input", with ": <detail>" when zlib's message (may be null) names a fault of
// raw deflate data (RFC 1951 section 3.2) that has a detail of ours.
std::string FlateCorruptInput(const char* zlib_message);

// ---- URL references ----
inline constexpr std::string_view kUrlControlCharacter = "invalid control character in URL";
inline constexpr std::string_view kUrlMissingScheme = "missing protocol scheme";
inline constexpr std::string_view kUrlColonInFirstSegment =
    "first path segment in URL cannot contain colon";
inline constexpr std::string_view kUrlMissingHost = "missing host in URL";
inline constexpr std::string_view kUrlMissingBracket = "missing \"]\" in host";
// Each with the offending part quoted as a literal.
std::string BadUrlEscape(std::string_view escape);
std::string BadPort(std::string_view port);
std::string BadHostCharacter(std::string_view character);
std::string BadIpLiteral(std::string_view literal);
std::string BadAfterIpLiteral(std::string_view character);
// Written in place of a password wherever a URL is shown.
inline constexpr std::string_view kRedactedPassword = "***";

// ---- JSON ----
// Where a syntax error was found: the context of "invalid character '<byte>' <context>".
enum class JsonContext : std::uint8_t {
  kBeginValue,         // "looking for beginning of value"
  kBeginKey,           // "looking for beginning of object key string"
  kAfterKey,           // "after object key"
  kAfterMember,        // "after object key:value pair"
  kAfterElement,       // "after array element"
  kInString,           // "in string literal"
  kInEscape,           // "in string escape code"
  kInHexEscape,        // "in \u hexadecimal character escape"
  kInNumber,           // "in numeric literal"
  kAfterDecimalPoint,  // "after decimal point in numeric literal"
  kInExponent,         // "in exponent of numeric literal"
};
// "invalid character '<ShowByte(byte)>' <context>"
std::string JsonSyntaxError(unsigned char byte, JsonContext context);
// The same with the context "in literal <literal> (expecting '<expected>')".
std::string JsonLiteralSyntaxError(unsigned char byte, std::string_view literal, char expected);
// The names of the JSON kinds, in the order of JsonKind (json_reader.h), and of the records, as
// the type mismatches give them.
inline constexpr std::string_view kJsonKindNames[] = {"null",   "bool",  "number",
                                                      "string", "array", "object"};
inline constexpr std::string_view kTaskResultName = "TaskResult";
inline constexpr std::string_view kTasksErrorName = "TasksError";
inline constexpr std::string_view kTextTypeName = "text";
// "type mismatch: JSON <found> at <record>.<key>, expected <expected>"
std::string JsonMemberMismatch(std::string_view found, std::string_view record,
                               std::string_view key, std::string_view expected);
// "type mismatch: JSON <found> at <record>, expected a <record> object"
std::string JsonRecordMismatch(std::string_view found, std::string_view record);

// ---- Quoting ----

// `text` in double quotes, as a string literal: '"' and '\' escaped with a backslash; \a \b \f
// \n \r \t \v for those bytes; other control bytes (DEL included) and invalid UTF-8 bytes as
// \xNN; C1 controls, format characters, separators other than ' ', private-use code points and
// noncharacters as \uNNNN or \UNNNNNNNN; other UTF-8 as it is.
std::string QuoteLiteral(std::string_view text);

// Quoted bytes inside a message are cut to this many bytes of their escaped form, then "..."
// follows.
inline constexpr std::size_t kMaxQuotedBytes = 100;

// `text` between double quotes, in printable ASCII, for bytes that need not be text: `"` and `\`
// escaped with a backslash, TAB, CR and LF as \t \r \n, every other control byte and every byte
// >= 0x7F as \xHH; cut after kMaxQuotedBytes.
std::string QuoteBytes(std::string_view text);

// How a byte is shown between the apostrophes of a JSON syntax error: the byte taken as the
// character of that number (Latin-1) and escaped as in QuoteLiteral, but with the apostrophe
// escaped in place of the double quote, and DEL shown as \u007f.
std::string ShowByte(unsigned char byte);

// Appends `text` percent-encoded: each byte i for which keep(text, i) is false as "%XX" (upper
// case hex digits), every other one as it is.
template <class Keep>
void AppendPercentEncoded(std::string& out, std::string_view text, Keep keep) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keep(text, i)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xFu];
    }
  }
}

}  // namespace qrc::texts
