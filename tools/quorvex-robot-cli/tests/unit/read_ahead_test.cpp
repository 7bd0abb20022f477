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
std::string ReadAll(ByteReader& reader, std::size_t cap, Error& error) {
  std::string out;
  std::vector<char> buf(cap);
  for (;;) {
    const std::size_t n = reader.Read(buf.data(), cap, error);
    if (n == 0) return out;
    out.append(buf.data(), n);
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

TEST_P(Flow, HandsOutTheUpstreamsBytesThenItsOutcome) {
  const FlowCase& c = GetParam();
  const std::string data = Pattern(c.size);
  ScriptedReader upstream(data, c.upstream_piece, c.failure);
  CountingInterrupt interrupt(c.can_interrupt);
  ReadAheadReader reader(upstream, interrupt);

  Error error;
  const std::string got = ReadAll(reader, c.cap, error);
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

// --- Hand-back ---------------------------------------------------------------------------------

// Upstream pieces in these tests: the direct part is kDirectReads of them.
constexpr std::size_t kPiece = 8 * 1024;
constexpr std::size_t kDirectReads = kReadAheadDirectBytes / kPiece;
// A read that the caller, doing nothing else, all but surely waits for, even with the threads
// serialised (valgrind): it sleeps and the caller then runs. No duration is asserted on.
constexpr auto kSlowRead = std::chrono::milliseconds(2);

struct HandBackCase {
  const char* name;
  std::size_t pieces_after_direct;
  std::optional<std::string> failure;
  // The caller reads the upstream after the worker; else the worker read the outcome itself.
  bool caller_reads_last;
};

const HandBackCase kHandBackCases[] = {
    // Two and a half windows: the hand-back comes in one of them at the latest.
    {"EndReadOnTheCallersThread", 40, std::nullopt, true},
    {"FailureReadOnTheCallersThread", 40, "unexpected EOF", true},
    // The hand-back is decided at the window's last take, while the worker's read that gives the
    // failure is under way: the worker's outcome is delivered, and nothing is read after it.
    {"FailureTheWorkerSawBeforeItStopped", kHandBackWindowTakes - 1, "unexpected EOF", false},
};

void PrintTo(const HandBackCase& c, std::ostream* os) { *os << c.name; }

class HandBack : public ::testing::TestWithParam<HandBackCase> {};

TEST_P(HandBack, ACallerThatKeepsWaitingReadsTheRestItself) {
  const HandBackCase& c = GetParam();
  const std::string data = Pattern(kReadAheadDirectBytes + c.pieces_after_direct * kPiece);
  PacedUpstream upstream(
      {data, kPiece, kSlowRead, std::numeric_limits<std::size_t>::max(), c.failure});
  std::string got;
  Error error;
  {
    ReadAheadReader reader(upstream, upstream);
    got = ReadAll(reader, kReadAheadDirectBytes, error);
  }
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(error.text(), c.failure.value_or(""));
  EXPECT_FALSE(upstream.overlapped()) << "two threads read the upstream at once";

  const std::thread::id caller = std::this_thread::get_id();
  const auto runs = upstream.Runs();
  ASSERT_EQ(runs.size(), c.caller_reads_last ? 3u : 2u);
  EXPECT_EQ(runs[0].first, caller);
  EXPECT_EQ(runs[0].second, kDirectReads);
  EXPECT_NE(runs[1].first, caller);
  EXPECT_GE(runs[1].second, static_cast<std::size_t>(kHandBackWindowTakes))
      << "handed back before a whole window of takes";
  if (c.caller_reads_last) {
    EXPECT_EQ(runs[2].first, caller);
  }
}

std::string HandBackName(const ::testing::TestParamInfo<HandBackCase>& case_info) {
  return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, HandBack, ::testing::ValuesIn(kHandBackCases), HandBackName);

TEST(ReadAheadHandBack, AnInflatingUpstreamKeepsItsWorkerWhileTheCallerWaits) {
  // As the hand-back rows, but for an upstream whose own work is worth the thread.
  const std::string data = Pattern(kReadAheadDirectBytes + 40 * kPiece);
  PacedUpstream upstream(
      {data, kPiece, kSlowRead, std::numeric_limits<std::size_t>::max(), std::nullopt});
  std::string got;
  Error error;
  {
    ReadAheadReader reader(upstream, upstream, WhenWaiting::kKeepWorker);
    got = ReadAll(reader, kReadAheadDirectBytes, error);
  }
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  EXPECT_FALSE(error);
  const auto runs = upstream.Runs();
  ASSERT_EQ(runs.size(), 2u) << "the reading came back to the caller";
  EXPECT_EQ(runs[0].first, std::this_thread::get_id());
  EXPECT_NE(runs[1].first, std::this_thread::get_id());
}

TEST(ReadAheadHandBack, ACallerSlowerThanTheUpstreamKeepsTheWorker) {
  constexpr std::size_t kBigPiece = 16 * 1024;
  const std::string data = Pattern(kReadAheadDirectBytes + 40 * kBigPiece);
  PacedUpstream upstream({data, kBigPiece});
  std::string got;
  {
    ReadAheadReader reader(upstream, upstream);
    std::vector<char> buf(kBigPiece);
    Error error;
    for (std::size_t n; (n = reader.Read(buf.data(), buf.size(), error)) > 0;) {
      got.append(buf.data(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the worker refills the ring
    }
    EXPECT_FALSE(error);
  }
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  const auto runs = upstream.Runs();
  ASSERT_EQ(runs.size(), 2u) << "the reading was handed back although the caller seldom waited";
  EXPECT_EQ(runs[0].first, std::this_thread::get_id());
  EXPECT_EQ(runs[0].second, kReadAheadDirectBytes / kBigPiece);
  EXPECT_NE(runs[1].first, std::this_thread::get_id());
}

// --- Destruction before the end ----------------------------------------------------------------

TEST(ReadAheadDestruction, StopsAnUpstreamReadThatWaitsForBytes) {
  // The worker reads the rest (less than the ring holds) and then waits in the upstream.
  const std::string data = Pattern(kReadAheadDirectBytes + 100'000);
  PacedUpstream upstream({data, 0, {}, 0, std::nullopt, true});
  std::string got;
  {
    ReadAheadReader reader(upstream, upstream);
    got = ReadSome(reader, kReadAheadDirectBytes + 50'000, 4096);
    ASSERT_TRUE(upstream.WaitUntilStalled()) << "the worker never reached the end of the data";
  }  // must return: the destructor interrupts the waiting read
  EXPECT_TRUE(upstream.interrupted());
  EXPECT_TRUE(got == data.substr(0, got.size()));
  EXPECT_EQ(got.size(), kReadAheadDirectBytes + 50'000);
}

TEST(ReadAheadDestruction, StopsTheReadUnderWayWhenTheHandBackWasJustDecided) {
  // The worker's first takes are each waited for; the window's last one finds its buffer ready,
  // the hand-back is decided there, and the worker is already in a read that waits for bytes.
  constexpr std::size_t kSlowWorkerReads = kHandBackWindowTakes - 1;
  const std::string data = Pattern(kReadAheadDirectBytes + (kSlowWorkerReads + 1) * kPiece);
  PacedUpstream upstream({data, kPiece, std::chrono::milliseconds(3),
                          kDirectReads + kSlowWorkerReads, std::nullopt, true});
  std::string got;
  {
    ReadAheadReader reader(upstream, upstream);
    got = ReadSome(reader, kReadAheadDirectBytes + kSlowWorkerReads * kPiece, kPiece);
    ASSERT_TRUE(upstream.WaitUntilStalled()) << "the worker never reached the end of the data";
    got += ReadSome(reader, 1, 1);  // the window's last take
    // Leaving the scope must return: the read under way returns only when interrupted.
  }
  EXPECT_TRUE(upstream.interrupted());
  EXPECT_FALSE(upstream.overlapped());
  EXPECT_TRUE(got == data.substr(0, got.size()));
  EXPECT_EQ(got.size(), kReadAheadDirectBytes + kSlowWorkerReads * kPiece + 1);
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
  EndlessUpstream upstream;
  CountingInterrupt interrupt;
  // One direct read, then the worker fills every buffer, the one the caller reads included.
  const int full = 1 + static_cast<int>(kReadAheadBuffers);
  {
    ReadAheadReader reader(upstream, interrupt);
    std::vector<char> buf(kReadAheadDirectBytes);
    Error error;
    ASSERT_EQ(reader.Read(buf.data(), buf.size(), error), kReadAheadDirectBytes);
    ASSERT_EQ(reader.Read(buf.data(), 1, error), 1u);
    ASSERT_TRUE(upstream.WaitForReads(full)) << "the worker did not fill the ring";
  }  // must return: the destructor wakes the worker waiting for room
  EXPECT_EQ(upstream.reads(), full) << "the worker read with no buffer free";
}

}  // namespace
}  // namespace qrc
