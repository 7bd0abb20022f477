// Throughput of the tool's codecs on bodies held in memory, without a socket: the request writer,
// the answer decoding (typical, large mixed, string-heavy, whitespace-heavy and deeply nested
// bodies), the gzip reader beside zlib's own inflate on the same bytes, and the answer head
// reader. Each body reaches the code through a reader that hands it out in socket-sized pieces.
// Run by hand or by scripts/bench.sh; nothing here is a test.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bench_bodies.h"
#include "byte_reader.h"
#include "gzip_reader.h"
#include "http_answer.h"
#include "task_records.h"

namespace qrc::bench {
namespace {

// What one recv(2) on a loopback connection typically hands over.
constexpr std::size_t kPieceBytes = 64u * 1024u;
constexpr std::size_t kLargeBodyBytes = 100u * 1000u * 1000u;
constexpr std::size_t kMediumBodyBytes = 32u * 1024u * 1024u;
constexpr std::size_t kDeepNestingLevels = 1u << 20;

// Hands out `data` in pieces of at most kPieceBytes, copied as a socket read would copy them.
class BufferReader final : public ByteReader {
 public:
  explicit BufferReader(std::string_view data) : data_(data) {}

  std::size_t Read(char* buf, std::size_t cap, Error& /*error*/) override {
    const std::size_t n = std::min({cap, kPieceBytes, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

void CountBytes(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_iteration));
}

// Bodies are made once per process, on first use.
const std::string& MixedBody() {
  static const std::string body = GenerateBody(BodyKind::kMixed, kLargeBodyBytes);
  return body;
}
const std::string& MixedBodyGzip() {
  static const std::string body = GzipMember(MixedBody());
  return body;
}
const std::string& StringBody() {
  static const std::string body = GenerateBody(BodyKind::kStrings, kMediumBodyBytes);
  return body;
}
const std::string& WhitespaceBody() {
  static const std::string body = GenerateBody(BodyKind::kWhitespace, kMediumBodyBytes);
  return body;
}
const std::string& DeepBody() {
  static const std::string body = DeepNestingBody(kDeepNestingLevels);
  return body;
}

// ---- request ------------------------------------------------------------------------------------

void BM_EncodeRequestBody(benchmark::State& state, std::string code) {
  TasksRequest request;
  request.SpkgCode = std::move(code);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = EncodeRequestBody(request);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_EncodeRequestBody, typical, std::string("abc"));
BENCHMARK_CAPTURE(
    BM_EncodeRequestBody, escapes_and_utf8,
    std::string("pkg \"\xC3\xA9t\xC3\xA9\" <a&b> \\ \t \xE2\x80\xA8 \xF0\x9F\x98\x80 ") +
        std::string(200, 'x'));

// ---- answer body --------------------------------------------------------------------------------

// Decodes `body` into an error record, as for any status outside 200..299.
void DecodeErrorBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    BufferReader reader(body);
    TasksError record;
    const Error error = DecodeAnswerBody(reader, record);
    if (error || record.Code != kExpectedCode) {
      state.SkipWithError(error ? error.text().c_str() : "wrong code");
      return;
    }
    benchmark::DoNotOptimize(record);
  }
  CountBytes(state, body.size());
}

void BM_DecodeAnswerBody_Typical(benchmark::State& state) {
  static const std::string body(kTypicalErrorBody);
  DecodeErrorBody(state, body);
}
void BM_DecodeAnswerBody_Mixed100MB(benchmark::State& state) {
  DecodeErrorBody(state, MixedBody());
}
void BM_DecodeAnswerBody_Strings32MiB(benchmark::State& state) {
  DecodeErrorBody(state, StringBody());
}
void BM_DecodeAnswerBody_Whitespace32MiB(benchmark::State& state) {
  DecodeErrorBody(state, WhitespaceBody());
}
void BM_DecodeAnswerBody_DeepNesting(benchmark::State& state) {
  DecodeErrorBody(state, DeepBody());
}
BENCHMARK(BM_DecodeAnswerBody_Typical);
BENCHMARK(BM_DecodeAnswerBody_Mixed100MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAnswerBody_Strings32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAnswerBody_Whitespace32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAnswerBody_DeepNesting)->Unit(benchmark::kMillisecond);

// ---- gzip ---------------------------------------------------------------------------------------
// Bytes counted are the decoded bytes, so the three figures compare directly.

void BM_GzipReader_Mixed100MB(benchmark::State& state) {
  const std::string& gzip = MixedBodyGzip();
  const auto out = std::make_unique<char[]>(kPieceBytes);
  for (auto _ : state) {
    BufferReader upstream(gzip);
    GzipReader reader(upstream);
    std::size_t total = 0;
    Error error;
    while (const std::size_t n = reader.Read(out.get(), kPieceBytes, error)) total += n;
    if (error || total != MixedBody().size()) {
      state.SkipWithError(error ? error.text().c_str() : "wrong length");
      return;
    }
  }
  CountBytes(state, MixedBody().size());
}
BENCHMARK(BM_GzipReader_Mixed100MB)->Unit(benchmark::kMillisecond);

// The floor for the gzip path: zlib alone, checking the gzip trailer itself, same piece sizes.
void BM_ZlibInflateAlone_Mixed100MB(benchmark::State& state) {
  const std::string& gzip = MixedBodyGzip();
  const auto out = std::make_unique<unsigned char[]>(kPieceBytes);
  const auto in = std::make_unique<char[]>(kPieceBytes);
  constexpr int kGzipWindowBits = 16 + 15;
  for (auto _ : state) {
    BufferReader upstream(gzip);
    z_stream zs{};
    inflateInit2(&zs, kGzipWindowBits);
    std::size_t total = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (zs.avail_in == 0) {
        Error ignored;
        zs.avail_in = static_cast<uInt>(upstream.Read(in.get(), kPieceBytes, ignored));
        zs.next_in = reinterpret_cast<Bytef*>(in.get());
        if (zs.avail_in == 0) break;
      }
      zs.next_out = out.get();
      zs.avail_out = kPieceBytes;
      rc = inflate(&zs, Z_NO_FLUSH);
      total += kPieceBytes - zs.avail_out;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || total != MixedBody().size()) {
      state.SkipWithError("inflate failed");
      return;
    }
  }
  CountBytes(state, MixedBody().size());
}
BENCHMARK(BM_ZlibInflateAlone_Mixed100MB)->Unit(benchmark::kMillisecond);

// The tool's whole path for a compressed answer, the socket aside: gzip reader, then decoding.
void BM_GzipDecodeAnswerBody_Mixed100MB(benchmark::State& state) {
  const std::string& gzip = MixedBodyGzip();
  for (auto _ : state) {
    BufferReader upstream(gzip);
    GzipReader reader(upstream);
    TasksError record;
    const Error error = DecodeAnswerBody(reader, record);
    if (error || record.Code != kExpectedCode) {
      state.SkipWithError(error ? error.text().c_str() : "wrong code");
      return;
    }
  }
  CountBytes(state, MixedBody().size());
}
BENCHMARK(BM_GzipDecodeAnswerBody_Mixed100MB)->Unit(benchmark::kMillisecond);

// ---- answer head --------------------------------------------------------------------------------

constexpr std::string_view kTypicalHead =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
    "Content-Length: 14\r\n"
    "\r\n";

// A head as a proxy or framework might send: an interim answer, then many fields.
std::string LargeHead() {
  std::string head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n";
  for (int i = 0; i < 60; ++i) {
    head +=
        "X-Trace-" + std::to_string(i) + ": " + std::string(40, 'a' + static_cast<char>(i % 26));
    head += "\r\n";
  }
  head += "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  return head;
}

void ReadHeads(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    BufferReader connection(head);
    http::AnswerReader answer(connection);
    http::AnswerHead parsed;
    if (const Error error = answer.ReadHead(parsed)) {
      state.SkipWithError(error.text().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  CountBytes(state, head.size());
}

void BM_AnswerHead_Typical(benchmark::State& state) { ReadHeads(state, kTypicalHead); }
void BM_AnswerHead_ManyFields(benchmark::State& state) {
  static const std::string head = LargeHead();
  ReadHeads(state, head);
}
BENCHMARK(BM_AnswerHead_Typical);
BENCHMARK(BM_AnswerHead_ManyFields);

}  // namespace
}  // namespace qrc::bench

BENCHMARK_MAIN();
