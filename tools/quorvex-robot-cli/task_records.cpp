#include "task_records.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "ascii.h"
#include "json_reader.h"
#include "texts.h"
#include "utf8.h"

namespace qrc {
namespace {

constexpr std::string_view kSpkgCodeMember = "\"spkgCode\":";
constexpr std::string_view kIgnoreCalloutMember = "\"ignoreCallout\":";
constexpr std::string_view kBodyEnd = "}\n";

constexpr std::string_view kCodeKey = "code";

// U+2028 and U+2029 are valid JSON but end lines in script sources, so they are escaped too.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

void AppendHexEscape(std::string& out, std::uint32_t code) {
  out += "\\u";
  AppendHex(out, code, 4);
}

// `text` between double quotes. Bytes at which no correctly encoded character begins become
// \ufffd, one each; every other character is written as itself unless it must be escaped.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendHexEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendHexEscape(out, c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          const std::size_t length = Utf8CharLength(text, i);
          const std::string_view character = text.substr(i, length);
          if (length == 0) {
            AppendHexEscape(out, kReplacementCodePoint);
            ++i;
          } else if (character == kLineSeparator) {
            AppendHexEscape(out, 0x2028);
          } else if (character == kParagraphSeparator) {
            AppendHexEscape(out, 0x2029);
          } else {
            out += character;
          }
          i += length;
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

// Only an object or null fits a record as a whole.
Error CheckRecordKind(JsonKind kind, std::string_view record) {
  if (kind == JsonKind::kObject || kind == JsonKind::kNull) return Error();
  return Error(texts::JsonRecordMismatch(JsonKindName(kind), record));
}

}  // namespace

std::string EncodeRequestBody(const TasksRequest& request) {
  std::string body = "{";
  if (!request.SpkgCode.empty()) {
    body += kSpkgCodeMember;
    AppendJsonString(body, request.SpkgCode);
    body += ',';
  }
  body += kIgnoreCalloutMember;
  body += request.IgnoreCallout ? "true" : "false";
  body += kBodyEnd;
  return body;
}

Error DecodeAnswerBody(ByteReader& body, TaskResult& /*record*/) {
  JsonFirstValue found;
  if (Error error = ReadFirstJsonValue(body, {}, found)) return error;
  return CheckRecordKind(found.kind, texts::kTaskResultName);
}

Error DecodeAnswerBody(ByteReader& body, TasksError& record) {
  std::array<JsonTextField, 1> fields{JsonTextField{kCodeKey, std::nullopt}};
  JsonFirstValue found;
  if (Error error = ReadFirstJsonValue(body, fields, found)) return error;
  if (Error error = CheckRecordKind(found.kind, texts::kTasksErrorName)) return error;
  if (fields[0].value) record.Code = std::move(*fields[0].value);
  if (const auto& mismatch = found.first_mismatch) {
    return Error(texts::JsonMemberMismatch(JsonKindName(mismatch->found), texts::kTasksErrorName,
                                           fields[mismatch->field].key, texts::kTextTypeName));
  }
  return Error();
}

}  // namespace qrc
