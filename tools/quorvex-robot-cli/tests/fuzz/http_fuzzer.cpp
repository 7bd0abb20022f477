// Fuzz target for the answer side of HTTP/1.1: the input is everything the service sends on one
// connection. Heads and bodies are read one answer after another, whole, one byte per read and in
// pieces drawn from the input; the outcome must not depend on the pieces, every text is one
// printable line, and a body framed by length or chunks ends at its last byte (checked against an
// independent reading of the framing); a body framed by length never asks the connection for more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http_answer.h"

namespace qrc::fuzz {
namespace {

using http::AnswerHead;
using http::AnswerReader;
using http::Framing;

constexpr std::string_view kReadFailure = "read tcp: connection reset by peer";
constexpr int kMaxAnswers = 8;
constexpr std::size_t kBodyBufferBytes = 70000;

// Every field of a head, as one value to compare: the binding must name them all, so a field
// added to AnswerHead stops this from compiling until it is named here, and so compared.
auto Whole(const AnswerHead& h) {
  const auto& [status, framing, content_length, location, content_encoding] = h;
  return std::tie(status, framing, content_length, location, content_encoding);
}

struct Answer {
  std::optional<std::string> head_error;
  AnswerHead head;
  std::string body;
  std::optional<std::string> body_error;
  // Connection bytes read when the head was complete, and when the body had ended.
  std::size_t after_head = 0;
  std::size_t after_body = 0;

  // Everything but where on the connection the reading stood, which depends on the pieces.
  bool SameAs(const Answer& o) const {
    return head_error == o.head_error && Whole(head) == Whole(o.head) && body == o.body &&
           body_error == o.body_error;
  }
};

// A text of ours or the connection's: one line of printable ASCII (quoted values are escaped).
void CheckText(const std::string& text) {
  Check(!text.empty(), "empty error text");
  for (const char c : text) {
    Check(c >= 0x20 && c <= 0x7E, "error text holds a byte outside printable ASCII", text);
  }
}

void CheckField(const std::optional<std::string>& value) {
  if (!value) return;
  for (const char c : *value) {
    Check(c != '\r' && c != '\n' && c != '\0', "field value holds CR, LF or NUL", *value);
  }
  if (!value->empty()) {
    Check(value->front() != ' ' && value->front() != '\t' && value->back() != ' ' &&
              value->back() != '\t',
          "field value not trimmed", *value);
  }
}

void CheckHead(const AnswerHead& head) {
  Check(head.status >= 0 && head.status <= 999, "status is not three digits");
  Check(head.status < 100 || head.status > 199 || head.status == 101, "interim answer returned");
  if (head.status == 204 || head.status == 304) {
    Check(head.framing == Framing::kEmpty, "204 or 304 with a body");
  }
  if (head.framing == Framing::kLength) {
    Check(head.content_length > 0, "length framing with length 0");
    Check(
        head.content_length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
        "length above 2^63 - 1");
  }
  CheckField(head.location);
  CheckField(head.content_encoding);
}

std::vector<Answer> ReadAnswers(std::string_view stream, Pieces connection_pieces, Pieces read_caps,
                                bool fail_at_end) {
  std::optional<std::string> tail;
  if (fail_at_end) tail = std::string(kReadFailure);
  PieceReader connection(stream, connection_pieces, tail);
  AnswerReader reader(connection);
  static std::array<char, kBodyBufferBytes> buffer;
  std::vector<Answer> answers;
  for (int i = 0; i < kMaxAnswers; ++i) {
    Answer& a = answers.emplace_back();
    if (Error error = reader.ReadHead(a.head)) {
      a.head_error = error.text();
      CheckText(error.text());
      AnswerHead again;
      const Error repeated = reader.ReadHead(again);
      Check(repeated.text() == error.text(), "a head failure is not final");
      break;
    }
    a.after_head = connection.consumed();
    CheckHead(a.head);
    ByteReader& body = reader.Body();
    for (std::size_t reads = 0;; ++reads) {
      Check(reads <= stream.size() + 1, "the body never ends");
      const std::size_t cap = read_caps.Next(buffer.size());
      Error error;
      const std::size_t n = body.Read(buffer.data(), cap, error);
      Check(n <= cap, "body read past its cap");
      if (n == 0) {
        if (error) {
          a.body_error = error.text();
          CheckText(error.text());
        }
        break;
      }
      Check(!error, "error set beside data");
      a.body.append(buffer.data(), n);
    }
    a.after_body = connection.consumed();
    Error again;
    Check(body.Read(buffer.data(), 1, again) == 0 && again.text() == a.body_error.value_or("") &&
              static_cast<bool>(again) == a.body_error.has_value(),
          "the end of the body is not final");
    if (a.body_error || a.head.framing == Framing::kUntilClose) break;
  }
  return answers;
}

// The chunked body that starts at `pos`, read by RFC 9112 7.1 apart from the decoder: where it
// ends and its data. Lenient: used only on bodies that the decoder accepted.
std::optional<std::pair<std::size_t, std::string>> ReadChunkedAside(std::string_view s,
                                                                    std::size_t pos) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string data;
  for (;;) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; pos < s.size() && hex(s[pos]) >= 0; ++pos, ++digits) {
      if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(hex(s[pos]));
    }
    const std::size_t lf = s.find('\n', pos);
    if (digits == 0 || lf == std::string_view::npos) return std::nullopt;
    pos = lf + 1;
    if (size == 0) break;
    if (s.size() - pos < size) return std::nullopt;
    data.append(s.substr(pos, static_cast<std::size_t>(size)));
    pos += static_cast<std::size_t>(size);
    if (pos < s.size() && s[pos] == '\r') ++pos;
    if (pos >= s.size() || s[pos] != '\n') return std::nullopt;
    ++pos;
  }
  for (;;) {  // trailer lines, then the empty line
    const std::size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = s.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty() || line == "\r") return std::make_pair(pos, data);
  }
}

// Read one byte at a time, the head ends exactly where the connection was left, and a framed body
// ends exactly at its last byte. Returns, per answer, where its body ends on the connection.
std::vector<std::size_t> CheckFraming(std::string_view stream, const std::vector<Answer>& answers) {
  std::vector<std::size_t> body_ends;
  for (const Answer& a : answers) {
    if (a.head_error) break;
    std::size_t end = a.after_head;
    switch (a.head.framing) {
      case Framing::kEmpty:
        Check(a.body.empty() && !a.body_error, "an empty body with bytes or a failure");
        break;
      case Framing::kLength:
        if (a.body_error) break;
        Check(a.head.content_length <= stream.size() - a.after_head, "body longer than the input");
        end += static_cast<std::size_t>(a.head.content_length);
        Check(
            a.body == stream.substr(a.after_head, static_cast<std::size_t>(a.head.content_length)),
            "length-framed body is not the bytes after the head");
        break;
      case Framing::kChunked:
        if (a.body_error) break;
        if (const auto aside = ReadChunkedAside(stream, a.after_head)) {
          end = aside->first;
          Check(a.body == aside->second, "chunk data differ from an independent reading");
        } else {
          Fail("chunked body accepted that does not end");
        }
        break;
      case Framing::kUntilClose:
        Check(a.body == stream.substr(a.after_head), "body until close is not the rest");
        end = stream.size();
        break;
    }
    if (!a.body_error) Check(a.after_body == end, "body read past its end, or short of it");
    body_ends.push_back(end);
  }
  return body_ends;
}

}  // namespace
}  // namespace qrc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrc::fuzz;
  const std::string_view stream = AsView(data, size);
  const std::uint64_t seed = HashBytes(stream);
  const bool fail_at_end = (seed >> 40) & 1;

  const auto whole = ReadAnswers(stream, Pieces::Whole(), Pieces::Whole(), fail_at_end);
  const auto bytes = ReadAnswers(stream, Pieces::Fixed(1), Pieces::Fixed(1), fail_at_end);
  const auto pieces =
      ReadAnswers(stream, Pieces::Random(seed), Pieces::Random(seed >> 16), fail_at_end);
  Check(bytes.size() == whole.size() && pieces.size() == whole.size(), "answer counts differ");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    Check(bytes[i].SameAs(whole[i]), "one byte per read differs from whole");
    Check(pieces[i].SameAs(whole[i]), "pieces differ from whole");
  }

  // In pieces, the body reader may find bytes already buffered by the head reader, but a body
  // framed by length never asks the connection for bytes after it. Chunked framing reads the
  // connection into the reader's buffer, whose rest the next head starts from.
  const std::vector<std::size_t> body_ends = CheckFraming(stream, bytes);
  for (std::size_t i = 0; i < body_ends.size() && i < pieces.size(); ++i) {
    const Answer& a = pieces[i];
    if (a.head_error || a.body_error || a.head.framing == qrc::http::Framing::kChunked) continue;
    const std::size_t allowed = a.head.framing == qrc::http::Framing::kEmpty
                                    ? a.after_head
                                    : std::max(a.after_head, body_ends[i]);
    Check(a.after_body <= allowed, "body read the connection past its end");
  }
  return 0;
}
