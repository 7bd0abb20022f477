// Read-ahead of a large answer body: past its first kReadAheadDirectBytes, a worker thread reads
// the upstream (the socket, the framing, the gzip inflation) into a small ring of buffers while
// the caller scans what was read before, when that is the faster way for this body: both ways are
// timed on a sample, and if the worker's was slower the reading is handed back to the caller's
// thread for the rest. Knows nothing of what the bytes are, nor of sockets: the upstream's owner
// says how to stop a read that waits (ReadInterrupt).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "byte_reader.h"
#include "error.h"

namespace qrc {

// Read on the caller's thread before a worker is started: an answer body that ends within them
// never starts a thread (the tool runs once per task, and its start-up time counts).
inline constexpr std::size_t kReadAheadDirectBytes = 64u * 1024u;
// The ring: this many buffers of this size, allocated once, when the worker starts. Each upstream
// read of the worker fills one buffer and hands it over whole.
inline constexpr std::size_t kReadAheadBuffers = 4;
// 128 KiB rather than 64: on a 2-vCPU virtual machine a handover that wakes the other thread costs
// about as much as reading a few KiB, and the larger buffers halve the handovers of a fast socket.
inline constexpr std::size_t kReadAheadBufferBytes = 128u * 1024u;

// The choice between the two ways. A worker pays when the caller's scanning and the upstream's
// work (inflating, above all) are both heavy; it costs when one side is light, because each
// buffer then costs a wake-up and the worker is a third busy thread beside the service on a small
// machine (measured on 2 vCPUs while the ring's bytes were still copied out: a 100 MB body of long
// strings, read from the socket, took twice as long through the worker; with them lent, about as
// long either way). Which case a body is, only timing tells: past the direct part, the
// next kReadAheadSampleBytes are read on the caller's thread and timed; then, after a warm-up of a
// quarter as many bytes that is not timed, as many through the worker, timed; and unless the
// worker's took clearly less (kWorkerGain) it stops after its current read; the caller takes what
// the ring holds, joins it and reads the upstream itself until the end. Decided once: no worker is
// started again.
inline constexpr std::size_t kReadAheadSampleBytes = 4u * 1024u * 1024u;
// The warm-up is the sample's size over this. Without it the worker's sample was the pessimistic
// one: it paid the thread's start and the first fills, and ran while the scheduler had not yet
// moved the new thread to the other processor. Traced on 2 vCPUs, 100 MB of mixed members: timed
// from the worker's start, its 4 MiB looked as slow as the direct ones or slower, the worker was
// dropped and those runs took 150 to 200 ms against about 115 ms for runs that kept it; after a
// 1 MiB warm-up its sample comes out about 0.7 times the direct one, as the whole runs do.
inline constexpr std::size_t kReadAheadWarmUpShare = 4;
// The worker is kept only when its sample took less than 9/10 of the direct one: a near tie goes
// to the caller's thread alone, which leaves the other processor to the service. Long strings
// from the socket, where both samples take a millisecond or two and either way wins by chance,
// took about 1.15 times as long when the worker was kept on any gain.
inline constexpr int kWorkerGainNumerator = 9;
inline constexpr int kWorkerGainDenominator = 10;

// Where the reader takes the time from; tests give a scripted one.
using ReadAheadClock = std::chrono::steady_clock::time_point (*)();

// How the worker's upstream read is stopped when the reader is destroyed before the end.
class ReadInterrupt {
 public:
  virtual ~ReadInterrupt() = default;
  // Called once on the reader's thread just before the worker starts. False: upstream reads
  // cannot be stopped, and the reader goes on reading the upstream itself, on the caller's thread.
  virtual bool Prepare() = 0;
  // Called on the reader's thread while the worker may be inside an upstream read: makes that
  // read, and every later one, return at once. What those reads give is never looked at.
  virtual void Interrupt() = 0;
};

class ReadAheadReader final : public ByteReader {
 public:
  // `upstream` and `interrupt` are not owned and must outlive this reader. The upstream is read
  // by one thread at a time: the caller's until the worker starts, then the worker's only, and
  // after a hand-back the caller's again, once the worker has been joined.
  // `now` and `sample_bytes` are for tests.
  ReadAheadReader(ByteReader& upstream, ReadInterrupt& interrupt,
                  ReadAheadClock now = &std::chrono::steady_clock::now,
                  std::size_t sample_bytes = kReadAheadSampleBytes);
  // Returns promptly whatever the worker does: waiting for room in the ring, or inside an upstream
  // read that waits for bytes that may never come (ReadInterrupt::Interrupt stops it), also when
  // that read is the last one before a hand-back.
  ~ReadAheadReader() override;
  ReadAheadReader(const ReadAheadReader&) = delete;
  ReadAheadReader& operator=(const ReadAheadReader&) = delete;

  // As ByteReader::Read, with the upstream's bytes in order and then its end, or its failure text
  // unchanged, after all the bytes before it, whichever thread read them. Waits only when the ring
  // holds no byte yet. If no thread can be started, reads the upstream directly.
  std::size_t Read(char* buf, std::size_t cap, Error& error) override;
  // The same bytes; those that the worker has put in the ring are lent from there.
  std::size_t ReadInPlace(char* buf, std::size_t cap, const char*& data, Error& error) override;

 private:
  struct Worker;
  enum class Take {
    kBuffer,      // at_ and left_ hold the next full buffer
    kOutcome,     // the upstream's end or failure is in outcome_
    kHandedBack,  // the ring is empty and the worker has stopped: the caller reads from now on
  };

  std::size_t ReadDirect(char* buf, std::size_t cap, Error& error);
  std::size_t Finish(Error outcome, Error& error);
  bool StartWorker();
  // Returns the buffer that was being read to the ring and takes the next full one, waiting for
  // it; completes the worker's sample.
  Take TakeNextBuffer();
  // After Take::kHandedBack: joins the worker and frees the ring.
  void TakeBackUpstream();

  ByteReader& upstream_;
  ReadInterrupt& interrupt_;
  std::size_t direct_left_ = kReadAheadDirectBytes;
  bool direct_only_ = false;  // Prepare refused, no thread could start, or handed back
  std::unique_ptr<Worker> worker_;
  // The part of the buffer taken from the ring that is not handed out yet.
  const char* at_ = nullptr;
  std::size_t left_ = 0;
  bool done_ = false;
  Error outcome_;  // once done_: the end (empty) or the upstream's failure
  // The timed samples: which one runs, the bytes it still needs, when it began, and what the
  // direct one took.
  enum class Sample { kDirect, kWorker, kDone };
  const ReadAheadClock now_;
  const std::size_t sample_bytes_;
  Sample sample_ = Sample::kDirect;
  std::size_t sample_left_;
  std::chrono::steady_clock::time_point sample_start_{};
  bool sample_started_ = false;
  std::size_t warm_up_left_;  // the worker's bytes still to take before its sample is timed
  std::chrono::steady_clock::duration direct_time_{};
};

}  // namespace qrc
