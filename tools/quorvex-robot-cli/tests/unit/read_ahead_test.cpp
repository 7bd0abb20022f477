// ReadAheadReader: the upstream's bytes, in order, then its end or its failure text, whatever the
// read sizes on either side of the ring; the first part read without a thread; the reading handed
// back to the caller's thread when the caller keeps waiting, and kept on the worker when the
// caller is the slower side; and a destruction that returns while the worker waits for room or
// sits in an upstream read that waits for bytes.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_readers.h"

namespace qrc {
namespace {

using qrc::testing::ScriptedReader;

// Long enough for any wait that should end; a wait still going then is a failure.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Bytes in which a piece lost, doubled or out of place shows: no period near a buffer's size.
std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Reads `reader` in reads of at most `cap` bytes until it gives 0; the outcome in `error`.
// `in_place`: through ReadInPlace, taking each result from where it was lent.
std::string ReadAll(ByteReader& reader, std::size_t cap, Error& error, bool in_place = false) {
  std::string out;
  std::vector<char> buf(cap);
  for (;;) {
    const char* data = buf.data();
    const std::size_t n = in_place ? reader.ReadInPlace(buf.data(), cap, data, error)
                                   : reader.Read(buf.data(), cap, error);
    if (n == 0) return out;
    EXPECT_LE(n, cap);
    out.append(data, n);
  }
}

// Exactly `size` bytes from `reader`, in reads of at most `cap`; fewer if it ends first.
std::string ReadSome(ByteReader& reader, std::size_t size, std::size_t cap) {
  std::string out;
  std::vector<char> buf(cap);
  while (out.size() < size) {
    Error error;
    const std::size_t n = reader.Read(buf.data(), std::min(cap, size - out.size()), error);
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// An upstream whose reads never wait, so there is nothing to interrupt; counts the calls.
class CountingInterrupt : public ReadInterrupt {
 public:
  explicit CountingInterrupt(bool can_interrupt = true) : can_interrupt_(can_interrupt) {}
  bool Prepare() override {
    ++prepares;
    return can_interrupt_;
  }
  void Interrupt() override {}
  int prepares = 0;

 private:
  bool can_interrupt_;
};

// --- Bytes and outcome through the ring --------------------------------------------------------

// The timed samples in most tests here: small, so that a body of a few hundred KiB reaches the
// worker. Which way the timing then chooses does not matter to these tests.
constexpr std::size_t kTestSampleBytes = 64 * 1024;

struct FlowCase {
  const char* name;
  std::size_t size;
  std::size_t upstream_piece;  // bytes per upstream read at most; 0: as many as asked for
  std::size_t cap;             // bytes per Read of the caller
  std::optional<std::string> failure{};
  bool can_interrupt = true;
  int prepares = 1;  // 0: the body ended within the direct part, no worker was started
};

const FlowCase kFlowCases[] = {
    {"ManyMegabytesInOddPieces", 6'000'000, 4099, 1000},
    {"CallerAsksForMoreThanABuffer", 3'000'000, 0, 200'000},
    {"TinyUpstreamReadsEachFillABuffer", 200'000, 3, 4096},
    {"CallerReadsByteByByte", 1'000'000, 65'537, 1},
    {"FailureAfterAllTheBytes", 2'000'000, 65'536, 777, "unexpected EOF"},
    {"EndWithinTheDirectPart", kReadAheadDirectBytes - 1, 0, 1000, std::nullopt, true, 0},
    {"FailureWithinTheDirectPart", 100, 7, 1000, "connection reset by peer", true, 0},
    {"NothingAtAll", 0, 0, 1000, std::nullopt, true, 0},
    {"UninterruptibleUpstreamIsReadDirectly", 1'000'000, 5000, 3000, "gzip: invalid checksum",
     false, 1},
};

// A failing case names its row instead of dumping its bytes.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class Flow : public ::testing::TestWithParam<FlowCase> {};

// Copied out (Read) or lent from the ring (ReadInPlace): the same bytes and outcome.
TEST_P(Flow, HandsOutTheUpstreamsBytesThenItsOutcome) {
  const FlowCase& c = GetParam();
  const std::string data = Pattern(c.size);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "ReadInPlace" : "Read");
    ScriptedReader upstream(data, c.upstream_piece, c.failure);
    CountingInterrupt interrupt(c.can_interrupt);
    ReadAheadReader reader(upstream, interrupt, &std::chrono::steady_clock::now, kTestSampleBytes);

    Error error;
    const std::string got = ReadAll(reader, c.cap, error, in_place);
    ASSERT_EQ(got.size(), data.size());
    const auto first_difference = std::mismatch(got.begin(), got.end(), data.begin()).first;
    EXPECT_TRUE(got == data) << "the bytes differ first at "
                             << std::distance(got.begin(), first_difference);
    EXPECT_EQ(error.text(), c.failure.value_or(""));
    EXPECT_EQ(static_cast<bool>(error), c.failure.has_value());
    EXPECT_EQ(interrupt.prepares, c.prepares);

    for (int again = 0; again < 2; ++again) {
      Error later;
      char buf[16];
      EXPECT_EQ(reader.Read(buf, sizeof buf, later), 0u) << "after 0, 0 again";
      EXPECT_EQ(later.text(), error.text());
      EXPECT_EQ(static_cast<bool>(later), static_cast<bool>(error));
    }
  }
}

std::string FlowName(const ::testing::TestParamInfo<FlowCase>& case_info) {
  return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, Flow, ::testing::ValuesIn(kFlowCases), FlowName);

// --- Fakes that pace the upstream and record who reads it ---------------------------------------

struct PacedScript {
  std::string data;
  std::size_t piece = 0;  // bytes per read at most; 0: as many as asked for
  std::chrono::milliseconds delay{0};
  // Reads that sleep `delay` before they give anything, counted from the first.
  std::size_t slow_reads = std::numeric_limits<std::size_t>::max();
  std::optional<std::string> failure{};  // after the data, instead of the end
  bool stall = false;  // after the data, a read waits until interrupted, then fails
};

// Serves a PacedScript. Records the thread of every read and whether two reads ever overlapped;
// its stalled read is the connection on which the service sends nothing more and keeps it open.
// Reads after the interrupt return at once.
class PacedUpstream : public ByteReader, public ReadInterrupt {
 public:
  explicit PacedUpstream(PacedScript script) : script_(std::move(script)) {}

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    if (readers_.fetch_add(1) != 0) overlapped_ = true;
    const std::size_t n = Serve(buf, cap, error);
    readers_.fetch_sub(1);
    return n;
  }

  bool Prepare() override { return true; }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  // True once a read waits for bytes beyond the data.
  bool WaitUntilStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [this] { return stalled_; });
  }
  bool interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
  }
  // The reading thread of each read, in order, and how many reads in a row each one did.
  std::vector<std::pair<std::thread::id, std::size_t>> Runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::thread::id, std::size_t>> runs;
    for (const std::thread::id id : threads_) {
      if (runs.empty() || runs.back().first != id) runs.emplace_back(id, 0);
      ++runs.back().second;
    }
    return runs;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  std::size_t Serve(char* buf, std::size_t cap, Error& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t index = threads_.size();
    threads_.push_back(std::this_thread::get_id());
    if (index < script_.slow_reads && script_.delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(script_.delay);
      lock.lock();
    }
    if (pos_ < script_.data.size()) {
      std::size_t n = std::min(cap, script_.data.size() - pos_);
      if (script_.piece != 0) n = std::min(n, script_.piece);
      std::memcpy(buf, script_.data.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (script_.stall) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return interrupted_; });
      error = Error("read interrupted");
    } else if (script_.failure) {
      error = Error(*script_.failure);
    }
    return 0;
  }

  const PacedScript script_;
  std::atomic<int> readers_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> threads_;
  std::size_t pos_ = 0;
  bool stalled_ = false;
  bool interrupted_ = false;
};

// --- The timed choice between the two ways ------------------------------------------------------

// Upstream pieces in these tests: the direct part is kDirectReads of them.
constexpr std::size_t kPiece = 8 * 1024;
constexpr std::size_t kDirectReads = kReadAheadDirectBytes / kPiece;
constexpr std::size_t kSampleReads = kTestSampleBytes / kPiece;

// A clock that gives the times of a script, one per reading (the reader reads it on the caller's
// thread only: at the start and end of the direct sample, at the take that ends the worker's
// warm-up, and at the take that completes the worker's sample), then the last one again.
std::vector<std::chrono::milliseconds> g_times;
std::size_t g_next_time = 0;
std::chrono::steady_clock::time_point ScriptedNow() {
  const std::chrono::milliseconds t = g_times[std::min(g_next_time, g_times.size() - 1)];
  ++g_next_time;
  return std::chrono::steady_clock::time_point(t);
}
void ScriptTimes(std::vector<std::chrono::milliseconds> times) {
  g_times = std::move(times);
  g_next_time = 0;
}

// The direct sample takes 10 ms; the worker's 20 (slower) or 5 (faster).
const std::vector<std::chrono::milliseconds> kWorkerSlower = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(10), std::chrono::milliseconds(10),
    std::chrono::milliseconds(30)};
const std::vector<std::chrono::milliseconds> kWorkerFaster = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(10), std::chrono::milliseconds(10),
    std::chrono::milliseconds(15)};
// 19 ms against 20: faster, but not by enough to keep a second busy thread.
const std::vector<std::chrono::milliseconds> kWorkerBarelyFaster = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::milliseconds(20),
    std::chrono::milliseconds(39)};

struct ChoiceCase {
  const char* name;
  std::vector<std::chrono::milliseconds> times;
  std::size_t pieces_after_samples;
  std::optional<std::string> failure;
  bool handed_back;
};

// Far more pieces after the samples than the ring holds: when the reading is handed back, the
// worker cannot have read them all, and the caller reads the rest.
constexpr std::size_t kPiecesAfterSamples = 8 * kReadAheadBuffers * kReadAheadBufferBytes / kPiece;

const ChoiceCase kChoiceCases[] = {
    {"WorkerSlowerEndReadOnTheCallersThread", kWorkerSlower, kPiecesAfterSamples, std::nullopt,
     true},
    {"WorkerSlowerFailureReadOnTheCallersThread", kWorkerSlower, kPiecesAfterSamples,
     "unexpected EOF", true},
    {"WorkerFasterKeepsReadingToTheEnd", kWorkerFaster, kPiecesAfterSamples, std::nullopt, false},
    {"WorkerFasterKeepsReadingToTheFailure", kWorkerFaster, kPiecesAfterSamples, "unexpected EOF",
     false},
    {"WorkerBarelyFasterEndReadOnTheCallersThread", kWorkerBarelyFaster, kPiecesAfterSamples,
     std::nullopt, true},
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, TheSlowerWayIsDropped) {
  const ChoiceCase& c = GetParam();
  ScriptTimes(c.times);
  const std::string data =
      Pattern(kReadAheadDirectBytes + 2 * kTestSampleBytes +
              kTestSampleBytes / kReadAheadWarmUpShare + c.pieces_after_samples * kPiece);
  PacedUpstream upstream({data, kPiece, {}, 0, c.failure});
  std::string got;
  Error error;
  {
    ReadAheadReader reader(upstream, upstream, &ScriptedNow, kTestSampleBytes);
    got = ReadAll(reader, kPiece, error);
  }
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(error.text(), c.failure.value_or(""));
  EXPECT_FALSE(upstream.overlapped()) << "two threads read the upstream at once";

  const std::thread::id caller = std::this_thread::get_id();
  const auto runs = upstream.Runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, caller);
  EXPECT_EQ(runs[0].second, kDirectReads + kSampleReads) << "the direct part and sample";
  EXPECT_NE(runs[1].first, caller);
  if (c.handed_back) {
    // The worker read its sample and at most a ring's worth more; the caller read the rest.
    ASSERT_EQ(runs.size(), 3u) << "the reading was not handed back";
    EXPECT_GE(runs[1].second, kSampleReads);
    EXPECT_EQ(runs[2].first, caller);
  } else {
    EXPECT_EQ(runs.size(), 2u) << "the reading came back to the caller";
  }
}

std::string ChoiceName(const ::testing::TestParamInfo<ChoiceCase>& case_info) {
  return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, Choice, ::testing::ValuesIn(kChoiceCases), ChoiceName);

TEST(ReadAheadChoice, ABodyThatEndsInTheDirectSampleStartsNoWorker) {
  const std::string data = Pattern(kReadAheadDirectBytes + kTestSampleBytes / 2);
  PacedUpstream upstream({data, kPiece});
  CountingInterrupt interrupt;
  Error error;
  {
    ReadAheadReader reader(upstream, interrupt, &std::chrono::steady_clock::now, kTestSampleBytes);
    EXPECT_TRUE(ReadAll(reader, kPiece, error) == data);
  }
  EXPECT_FALSE(error);
  EXPECT_EQ(interrupt.prepares, 0);
  EXPECT_EQ(upstream.Runs().size(), 1u);
}

// --- Destruction before the end ----------------------------------------------------------------

TEST(ReadAheadDestruction, StopsAnUpstreamReadThatWaitsForBytes) {
  // The worker reads the rest (less than the ring holds) and then waits in the upstream.
  const std::size_t before_worker = kReadAheadDirectBytes + kTestSampleBytes;
  const std::string data = Pattern(before_worker + 100'000);
  PacedUpstream upstream({data, 0, {}, 0, std::nullopt, true});
  ScriptTimes(kWorkerFaster);  // the worker is kept, whatever the threads' speed
  std::string got;
  {
    ReadAheadReader reader(upstream, upstream, &ScriptedNow, kTestSampleBytes);
    got = ReadSome(reader, before_worker + 50'000, 4096);
    ASSERT_TRUE(upstream.WaitUntilStalled()) << "the worker never reached the end of the data";
  }  // must return: the destructor interrupts the waiting read
  EXPECT_TRUE(upstream.interrupted());
  EXPECT_TRUE(got == data.substr(0, got.size()));
  EXPECT_EQ(got.size(), before_worker + 50'000);
}

TEST(ReadAheadDestruction, StopsTheReadUnderWayWhenTheHandBackWasJustDecided) {
  // The worker reads its sample and then waits in the upstream; the take that completes the
  // sample decides the hand-back while that read is under way.
  ScriptTimes(kWorkerSlower);
  // The worker's sample follows its warm-up, which is not timed.
  const std::size_t through_sample =
      kReadAheadDirectBytes + 2 * kTestSampleBytes + kTestSampleBytes / kReadAheadWarmUpShare;
  const std::string data = Pattern(through_sample);
  PacedUpstream upstream({data, kPiece, {}, 0, std::nullopt, true});
  std::string got;
  {
    ReadAheadReader reader(upstream, upstream, &ScriptedNow, kTestSampleBytes);
    got = ReadSome(reader, through_sample - kPiece, kPiece);
    ASSERT_TRUE(upstream.WaitUntilStalled()) << "the worker never reached the end of the data";
    got += ReadSome(reader, 1, 1);  // the take that completes the sample
    // Leaving the scope must return: the read under way returns only when interrupted.
  }
  EXPECT_TRUE(upstream.interrupted());
  EXPECT_FALSE(upstream.overlapped());
  EXPECT_TRUE(got == data.substr(0, got.size()));
  EXPECT_EQ(got.size(), through_sample - kPiece + 1);
}

// Hands out as many bytes as asked for, for ever, and counts its reads.
class EndlessUpstream : public ByteReader {
 public:
  std::size_t Read(char* buf, std::size_t cap, Error&) override {
    std::memset(buf, 'x', cap);
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return cap;
  }
  bool WaitForReads(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return reads_ >= count; });
  }
  int reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
};

TEST(ReadAheadDestruction, StopsAWorkerThatWaitsForRoom) {
  ScriptTimes(kWorkerFaster);  // the worker is kept, whatever the threads' speed
  EndlessUpstream upstream;
  CountingInterrupt interrupt;
  // The direct part and the direct sample in a read each, then the worker fills every buffer, the
  // one the caller reads included.
  const int full = 2 + static_cast<int>(kReadAheadBuffers);
  {
    ReadAheadReader reader(upstream, interrupt, &ScriptedNow, kTestSampleBytes);
    std::vector<char> buf(kReadAheadDirectBytes);
    Error error;
    ASSERT_EQ(reader.Read(buf.data(), buf.size(), error), kReadAheadDirectBytes);
    ASSERT_EQ(reader.Read(buf.data(), kTestSampleBytes, error), kTestSampleBytes);
    ASSERT_EQ(reader.Read(buf.data(), 1, error), 1u);
    ASSERT_TRUE(upstream.WaitForReads(full)) << "the worker did not fill the ring";
  }  // must return: the destructor wakes the worker waiting for room
  EXPECT_EQ(upstream.reads(), full) << "the worker read with no buffer free";
}

}  // namespace
}  // namespace qrc
