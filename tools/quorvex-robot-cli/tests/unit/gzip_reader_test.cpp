// GzipReader against bodies made here with zlib's deflate (and a few hand-made deflate streams),
// patched for the bad cases. Every case runs with the body whole, one byte per upstream read,
// and one decoded byte per Read.
#include "gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_readers.h"

namespace qrc {
namespace {

using testing::kByteByByte;
using testing::kWhole;
using testing::ScriptedReader;

constexpr char kUpstreamFailure[] = "read tcp 127.0.0.1:12346: connection reset by peer";

// `data` as one gzip member, with the optional fields of `header` when given.
std::string Gzip(const std::string& data, gz_header* header = nullptr) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  if (header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string GzipWithAllFields(const std::string& data) {
  std::string extra("AB\x04\x00wxyz", 8);  // one subfield, RFC 1952 section 2.3.1.1
  std::string name = "answer.json";
  std::string comment = "made in a test";
  gz_header header{};
  header.extra = reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.comment = reinterpret_cast<Bytef*>(comment.data());
  header.hcrc = 1;
  return Gzip(data, &header);
}

// A member around hand-made raw deflate bytes, with a trailer that matches `data`.
std::string Member(const std::string& deflate_bytes, const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += deflate_bytes;
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

// `member` (made by Gzip without a header, whose flags are 0) with the flag byte `flags` and the
// optional `fields` after the fixed part; with FHCRC, the header's CRC16 is added after them.
std::string WithFlags(const std::string& member, char flags, const std::string& fields) {
  std::string header = member.substr(0, 3) + flags + member.substr(4, 6) + fields;
  if ((flags & 0x02) != 0) {
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>((crc >> 8) & 0xff);
  }
  return header + member.substr(10);
}

std::string Patched(std::string s, std::size_t pos, char byte) {
  s.at(pos) = byte;
  return s;
}
std::string PatchedFromEnd(std::string s, std::size_t back, char byte) {
  s.at(s.size() - back) = static_cast<char>(s.at(s.size() - back) ^ byte);
  return s;
}
std::string Cut(const std::string& s, std::size_t keep) { return s.substr(0, keep); }

struct Outcome {
  std::string data;
  std::optional<std::string> error;  // nullopt: a clean end
};

// Reads to the end, `cap` bytes at most per Read, then checks that the end is sticky and that
// no upstream read happens after it.
Outcome ReadAll(ScriptedReader& upstream, std::size_t cap) {
  GzipReader reader(upstream);
  Outcome outcome;
  std::vector<char> buf(cap);
  Error error;
  for (;;) {
    const std::size_t n = reader.Read(buf.data(), cap, error);
    if (n == 0) break;
    EXPECT_FALSE(error) << "error with data: " << error.text();
    outcome.data.append(buf.data(), n);
  }
  if (error) outcome.error = error.text();
  const int upstream_reads = upstream.reads();
  Error again;
  EXPECT_EQ(reader.Read(buf.data(), cap, again), 0u);
  EXPECT_EQ(static_cast<bool>(again), static_cast<bool>(error));
  EXPECT_EQ(again.text(), error.text());
  EXPECT_EQ(upstream.reads(), upstream_reads);
  return outcome;
}

const std::string kJson = R"({"code":"PackageNotFound","detail":"no such package"})";

// Long enough for many back-references that do not fit a small output buffer.
std::string Repetitive() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "task-" + std::to_string(i % 97) + ";";
  return s;
}

// Raw deflate streams (RFC 1951 section 3.2) made by hand.
// Stored, not final: LEN 5, NLEN ~5, "hello".
const std::string kStoredHello = std::string("\x00\x05\x00\xfa\xff", 5) + "hello";
// Final, BTYPE 11 (reserved).
const std::string kBadBlockType("\x07", 1);
// Stored, final, NLEN not the complement of LEN.
const std::string kBadStoredLength("\x01\x05\x00\x00\x00", 5);

// A fixed-Huffman block (RFC 1951 section 3.2.6): the literal 'a', then six copies of length 258
// at distance 1, then end-of-block. 3 + 8 + 6 * 13 bits put the last distance code's final bit and
// the whole end-of-block code in the last byte: once zlib has read it, the last copy is still owed
// with no input left.
std::string RunsEndingInOwedCopy() {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  auto put = [&](unsigned value, int count, bool huffman) {
    for (int i = 0; i < count; ++i) {
      const int shift = huffman ? count - 1 - i : i;  // Huffman codes go most significant first
      acc |= ((value >> shift) & 1u) << bits;
      if (++bits == 8) {
        out += static_cast<char>(acc);
        acc = 0;
        bits = 0;
      }
    }
  };
  put(1, 1, false);          // BFINAL
  put(1, 2, false);          // BTYPE 01: fixed codes
  put(0x30 + 'a', 8, true);  // literal 'a'
  for (int i = 0; i < 6; ++i) {
    put(0xc0 + (285 - 280), 8, true);  // length 258
    put(0, 5, true);                   // distance 1
  }
  put(0, 7, true);  // end-of-block
  EXPECT_EQ(bits, 0);
  return out;
}

struct Case {
  const char* name;
  std::string body;
  std::string data;  // what the body decodes to (all of it, or a prefix when `prefix_only`)
  std::optional<std::string> error;
  std::optional<std::string> upstream_failure = std::nullopt;
  bool prefix_only = false;
};

std::vector<Case> Cases() {
  const std::string big = Repetitive();
  const std::string json_gz = Gzip(kJson);
  const std::string big_gz = Gzip(big);
  EXPECT_GT(big_gz.size(), 200u);
  const std::string runs(1 + 6 * 258, 'a');
  const std::string runs_gz = Member(RunsEndingInOwedCopy(), runs);
  const std::string two = Gzip("first;") + Gzip("second");
  const std::string all_fields = GzipWithAllFields(kJson);
  const std::size_t name_at = 10 + 2 + 8 + 3;  // fixed part, XLEN, extra, into the name
  return {
      {"small", json_gz, kJson, std::nullopt},
      {"large", big_gz, big, std::nullopt},
      {"all_header_fields", all_fields, kJson, std::nullopt},
      // Each flag alone; XLEN is two bytes, least significant first (RFC 1952 section 2.3.1).
      {"ftext", WithFlags(json_gz, '\x01', ""), kJson, std::nullopt},
      {"fhcrc", WithFlags(json_gz, '\x02', ""), kJson, std::nullopt},
      {"fextra",
       WithFlags(json_gz, '\x04',
                 std::string("\x06\x00"
                             "AB\x02\x00yz",
                             8)),
       kJson, std::nullopt},
      {"fextra_256", WithFlags(json_gz, '\x04', std::string("\x00\x01", 2) + std::string(256, 'x')),
       kJson, std::nullopt},
      {"fextra_empty", WithFlags(json_gz, '\x04', std::string("\x00\x00", 2)), kJson, std::nullopt},
      {"fname", WithFlags(json_gz, '\x08', std::string("a.json\0", 7)), kJson, std::nullopt},
      {"fcomment", WithFlags(json_gz, '\x10', std::string("note\0", 5)), kJson, std::nullopt},
      {"two_members", two, "first;second", std::nullopt},
      // Each member's header CRC16 is read afresh, whatever the one before held.
      {"two_members_with_fhcrc",
       WithFlags(Gzip("first;"), '\x02', "") +
           WithFlags(Gzip("second"), '\x0a', std::string("a.json\0", 7)),
       "first;second", std::nullopt},
      {"empty_member", Gzip(""), "", std::nullopt},
      {"empty_body", "", "", std::nullopt},
      {"bad_crc", PatchedFromEnd(json_gz, 8, 0x01), kJson, "gzip: invalid checksum"},
      {"bad_length", PatchedFromEnd(json_gz, 1, 0x01), kJson, "gzip: invalid checksum"},
      {"bad_crc_first_of_two", PatchedFromEnd(Gzip("first;"), 5, 0x10) + Gzip("second"), "first;",
       "gzip: invalid checksum"},
      {"plain_json", kJson, "", "gzip: invalid header"},
      {"plain_short", "{}", "", "gzip: invalid header"},
      {"bad_magic", Patched(json_gz, 1, '\x8c'), "", "gzip: invalid header"},
      {"method_not_deflate", Patched(json_gz, 2, '\x07'), "", "gzip: invalid header"},
      {"reserved_flag", Patched(json_gz, 3, '\x20'), "", "gzip: invalid header"},
      {"bad_header_crc", Patched(all_fields, name_at, 'X'), "", "gzip: invalid header"},
      {"junk_after_member", json_gz + "\n", kJson, "gzip: invalid header"},
      {"cut_in_fixed_header", Cut(json_gz, 5), "", "unexpected EOF"},
      {"cut_in_name", Cut(all_fields, name_at), "", "unexpected EOF"},
      {"cut_in_second_header", json_gz + "\x1f", kJson, "unexpected EOF"},
      {"cut_in_data", Cut(big_gz, 200), big, "unexpected EOF", std::nullopt, true},
      {"cut_in_trailer", Cut(json_gz, json_gz.size() - 3), kJson, "unexpected EOF"},
      // Every decoded byte is handed out before upstream is read for the trailer.
      {"cut_before_trailer", Cut(big_gz, big_gz.size() - 8), big, "unexpected EOF"},
      {"owed_copy_before_trailer", Cut(runs_gz, runs_gz.size() - 8), runs, "unexpected EOF"},
      {"owed_copy", runs_gz, runs, std::nullopt},
      {"invalid_block_type", Member(kBadBlockType, ""), "",
       "flate: corrupt input: invalid block type"},
      {"bad_stored_length", Member(kBadStoredLength, ""), "",
       "flate: corrupt input: stored block length mismatch"},
      {"data_then_corrupt_block", Member(kStoredHello + kBadBlockType, "hello"), "hello",
       "flate: corrupt input: invalid block type"},
      {"failure_at_start", "", "", kUpstreamFailure, kUpstreamFailure},
      {"failure_in_header", Cut(json_gz, 4), "", kUpstreamFailure, kUpstreamFailure},
      {"failure_in_data", Cut(big_gz, 200), big, kUpstreamFailure, kUpstreamFailure, true},
      {"failure_after_member", json_gz, kJson, kUpstreamFailure, kUpstreamFailure},
  };
}

struct Mode {
  const char* name;
  std::size_t piece;
  std::size_t cap;
};
constexpr Mode kModes[] = {
    {"whole", kWhole, 4096},
    {"byte_by_byte", kByteByByte, 4096},
    {"one_byte_out", kWhole, 1},
    {"one_byte_in_and_out", kByteByByte, 1},
};

TEST(GzipReaderTest, DecodesOrFailsWithExactText) {
  for (const Case& c : Cases()) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode.name);
      ScriptedReader upstream(c.body, mode.piece, c.upstream_failure);
      const Outcome got = ReadAll(upstream, mode.cap);
      EXPECT_EQ(got.error, c.error);
      if (c.prefix_only) {
        EXPECT_EQ(got.data, c.data.substr(0, got.data.size()));
      } else {
        EXPECT_EQ(got.data, c.data);
      }
    }
  }
}

// A value that completes before a bad trailer is decoded successfully: the trailer is neither
// read nor checked until a Read goes past the last decoded byte.
TEST(GzipReaderTest, HandsOverDataBeforeReadingTheTrailer) {
  const std::string body = PatchedFromEnd(Gzip(kJson), 8, 0x01);
  for (std::size_t piece : {kWhole, kByteByByte}) {
    SCOPED_TRACE(piece);
    ScriptedReader upstream(body, piece);
    GzipReader reader(upstream);
    std::string data;
    char buf[256];
    Error error;
    while (data.size() < kJson.size()) {
      const std::size_t n = reader.Read(buf, sizeof buf, error);
      ASSERT_GT(n, 0u) << error.text();
      data.append(buf, n);
    }
    EXPECT_EQ(data, kJson);
    if (piece == kByteByByte) {
      EXPECT_LE(upstream.consumed(), body.size() - 8);
    }
    EXPECT_EQ(reader.Read(buf, sizeof buf, error), 0u);
    EXPECT_EQ(error.text(), "gzip: invalid checksum");
  }
}

}  // namespace
}  // namespace qrc
