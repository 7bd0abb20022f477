// Body generators: a small linear congruential generator picks among fixed pieces of JSON and
// makes up numbers, so bodies are varied enough to be realistic for the scanner and for gzip, yet
// identical from run to run.
#include "bench_bodies.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qrc::bench {
namespace {

class Random {
 public:
  explicit Random(unsigned seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }

 private:
  std::uint64_t state_;
};

// String contents as they stand between the quotes: plain text, every short escape, raw UTF-8 of
// two, three and four bytes, and \u escapes with a surrogate pair.
constexpr std::array<std::string_view, 10> kTexts = {
    "queued for the night shift",
    "Timeout while contacting the update server, retrying in 30 s",
    R"(quote \" backslash \\ slash \/ tab \t line\nfeed \b\f\r)",
    "Paket \\\"\u00dcbersetzung\\\" konnte nicht geladen werden: Z\u00fcrich \u2013 Gen\u00e8ve",
    "\u6771\u4eac\u90fd \u6e0b\u8c37\u533a \xF0\x9F\x98\x80 "
    "\u0627\u0644\u0639\u0631\u0628\u064a\u0629 "
    "\u30d5\u30a1\u30a4\u30eb\u304c\u898b\u3064\u304b\u308a\u307e\u305b\u3093",
    R"(\u00e9t\u00e9 \ud83d\ude00 \u2028 \u0041\u00DF and a plain tail)",
    "C:\\\\Program Files\\\\Robot\\\\spool\\\\job-0001.dat",
    "2024-05-17T08:12:33.123Z",
    "worker-17.example.internal",
    "the package was installed, but its post-install step reported warnings; see the log",
};

constexpr std::array<std::string_view, 8> kLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "trace", "audit",
};

constexpr std::array<std::string_view, 12> kWords = {
    "package", "install", "service", "robot",   "queue",   "task",
    "release", "update",  "version", "network", "storage", "worker",
};

void AppendNumber(std::string& out, Random& random) {
  switch (random.Below(4)) {
    case 0:
      out += std::to_string(random.Below(1000000));
      break;
    case 1:
      out += '-';
      out += std::to_string(random.Below(100000));
      out += '.';
      out += std::to_string(random.Below(1000));
      break;
    case 2:
      out += std::to_string(random.Below(10));
      out += '.';
      out += std::to_string(random.Below(100000));
      out += random.Below(2) == 0 ? "e-" : "E+";
      out += std::to_string(random.Below(300));
      break;
    default:
      out += '0';
      break;
  }
}

void AppendText(std::string& out, Random& random) {
  out += '"';
  out += kTexts[random.Below(kTexts.size())];
  out += '"';
}

// A record as a service might report it, with a nested object and arrays.
void AppendRecord(std::string& out, Random& random) {
  out += R"({"timestamp":")";
  out += kTexts[7];
  out += R"(","level":")";
  out += kLevels[random.Below(kLevels.size())];
  out += R"(","message":)";
  AppendText(out, random);
  out += R"(,"attempt":)";
  out += std::to_string(random.Below(10));
  out += R"(,"durationSeconds":)";
  AppendNumber(out, random);
  out += R"(,"tags":[")";
  out += kWords[random.Below(kWords.size())];
  out += R"(",")";
  out += kWords[random.Below(kWords.size())];
  out += R"("],"retryable":)";
  out += random.Below(2) == 0 ? "true" : "false";
  out += R"(,"parent":null,"context":{"host":)";
  AppendText(out, random);
  out += R"(,"ids":[)";
  for (std::uint32_t i = 0, n = 1 + random.Below(6); i < n; ++i) {
    if (i > 0) out += ',';
    AppendNumber(out, random);
  }
  out += R"(],"limits":{"min":0,"max":)";
  AppendNumber(out, random);
  out += "}}}";
}

void AppendMixedValue(std::string& out, Random& random) {
  switch (random.Below(6)) {
    case 0:
    case 1:
      AppendRecord(out, random);
      break;
    case 2:
      AppendText(out, random);
      break;
    case 3:
      out += '[';
      for (std::uint32_t i = 0, n = 2 + random.Below(8); i < n; ++i) {
        if (i > 0) out += ',';
        AppendNumber(out, random);
      }
      out += ",true,false,null]";
      break;
    case 4:
      out += "[[";
      AppendNumber(out, random);
      out += ",2],[3,[4,5,[";
      AppendNumber(out, random);
      out += R"(]]],{"k":[]},{},[{"deep":[[{"x":)";
      AppendText(out, random);
      out += "}]]}]]";
      break;
    default:
      AppendNumber(out, random);
      break;
  }
}

void AppendLongString(std::string& out, Random& random) {
  out += '"';
  const std::uint32_t words = 30 + random.Below(300);
  for (std::uint32_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    const std::uint32_t pick = random.Below(64);
    if (pick == 0) {
      out += kTexts[random.Below(kTexts.size())];
    } else {
      out += kWords[pick % kWords.size()];
    }
  }
  out += '"';
}

void AppendWhitespace(std::string& out, Random& random) {
  const std::uint32_t lines = 1 + random.Below(40);
  for (std::uint32_t i = 0; i < lines; ++i) {
    out += random.Below(8) == 0 ? "\r\n" : "\n";
    out.append(random.Below(120), ' ');
    if (random.Below(4) == 0) out.append(random.Below(8), '\t');
  }
}

// One member with its comma: "<key>":<value>,
void AppendMember(std::string& out, BodyKind kind, Random& random, std::uint64_t index) {
  out += '"';
  out += kind == BodyKind::kWhitespace ? "w" : "m";
  out += std::to_string(index);
  out += "\":";
  switch (kind) {
    case BodyKind::kMixed:
      AppendMixedValue(out, random);
      break;
    case BodyKind::kStrings:
      AppendLongString(out, random);
      break;
    case BodyKind::kWhitespace:
      AppendWhitespace(out, random);
      AppendNumber(out, random);
      AppendWhitespace(out, random);
      break;
  }
  out += ',';
}

}  // namespace

std::string MemberRun(BodyKind kind, std::size_t bytes, unsigned seed) {
  Random random(seed);
  std::string out;
  out.reserve(bytes);
  std::string member;
  for (std::uint64_t index = 0;; ++index) {
    member.clear();
    AppendMember(member, kind, random, index);
    if (out.size() + member.size() > bytes) break;
    out += member;
  }
  return out;
}

std::string GenerateBody(BodyKind kind, std::size_t bytes) {
  const std::size_t fixed = 1 + kBodyEnd.size();
  std::string body = "{";
  body += MemberRun(kind, bytes > fixed ? bytes - fixed : 0);
  body.append(bytes > body.size() + kBodyEnd.size() ? bytes - body.size() - kBodyEnd.size() : 0,
              ' ');
  body += kBodyEnd;
  return body;
}

std::string DeepNestingBody(std::size_t depth) {
  std::string body = R"({"a":)";
  for (std::size_t i = 0; i < depth; ++i) body += i % 2 == 0 ? "[" : R"({"a":)";
  body += '0';
  for (std::size_t i = depth; i-- > 0;) body += i % 2 == 0 ? ']' : '}';
  body += ',';
  body += kBodyEnd;
  return body;
}

std::string GzipMember(std::string_view data) {
  z_stream zs{};
  constexpr int kGzipWindowBits = 16 + 15;  // zlib's switch for the gzip wrapper
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fputs("deflateInit2 failed\n", stderr);
    std::abort();
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    std::fputs("deflate did not finish\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace qrc::bench
