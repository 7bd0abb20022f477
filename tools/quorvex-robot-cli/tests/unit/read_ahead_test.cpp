// ReadAheadReader: the upstream's bytes, in order, then its end or its failure text, whatever the
// read sizes on either side of the ring; the first part read without a thread; and a destruction
// that returns while the worker waits for room or sits in an upstream read that waits for bytes.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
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

// --- Destruction before the end ----------------------------------------------------------------

// Serves `data`, then its next read waits until interrupted, as on a connection on which the
// service sends nothing more and keeps it open. Reads after the interrupt return at once.
class StalledUpstream : public ByteReader, public ReadInterrupt {
 public:
  explicit StalledUpstream(std::string data) : data_(std::move(data)) {}

  std::size_t Read(char* buf, std::size_t cap, Error& error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pos_ < data_.size()) {
      const std::size_t n = std::min(cap, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    stalled_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return interrupted_; });
    error = Error("read interrupted");
    return 0;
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

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  std::size_t pos_ = 0;
  bool stalled_ = false;
  bool interrupted_ = false;
};

TEST(ReadAheadDestruction, StopsAnUpstreamReadThatWaitsForBytes) {
  // The worker reads the rest (less than the ring holds) and then waits in the upstream.
  const std::string data = Pattern(kReadAheadDirectBytes + 100'000);
  StalledUpstream upstream(data);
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
