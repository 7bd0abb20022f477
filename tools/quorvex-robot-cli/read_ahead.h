// Read-ahead of a large answer body: past its first kReadAheadDirectBytes, a worker thread reads
// the upstream (the socket, the framing, the gzip inflation) into a small ring of buffers while
// the caller scans what was read before. When the caller mostly waits for the worker, the reading
// is handed back to the caller's thread for the rest of the body. Knows nothing of what the bytes
// are, nor of sockets: the upstream's owner says how to stop a read that waits (ReadInterrupt).
#pragma once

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

// The hand-back. The worker pays only when the caller is the slower side: when the upstream is the
// bottleneck (a socket slower than the scanner), the caller sleeps on nearly every buffer, each
// buffer costs a wake-up, and the worker is a third busy thread beside the service on a small
// machine. So over each window of kHandBackWindowTakes buffers taken, if the caller found the ring
// empty on at least kHandBackWaitingTakes of them, the worker is asked to stop after its current
// read; the caller takes what the ring holds, joins the worker and reads the upstream itself until
// the end. Decided once: no worker is started again.
//
// A waiting caller says that the upstream is slower, not that the worker is of no use: when the
// upstream is an inflater, the worker's work is the heavy part, the service sends few bytes, and
// the caller's scanning still runs beside it (measured: 100 MB of mixed JSON, gzip-compressed,
// 0.67 of zlib's speed with the hand-back, 0.89 without). So the rule is only for upstreams that
// merely move bytes (WhenWaiting::kHandBack); an inflating one keeps its worker (kKeepWorker).
inline constexpr int kHandBackWindowTakes = 16;
inline constexpr int kHandBackWaitingTakes = 12;

enum class WhenWaiting { kHandBack, kKeepWorker };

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
  ReadAheadReader(ByteReader& upstream, ReadInterrupt& interrupt,
                  WhenWaiting when_waiting = WhenWaiting::kHandBack);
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
  // it; counts the take for the hand-back rule.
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
  // The hand-back rule's current window: buffers taken, and of those the ones waited for.
  const WhenWaiting when_waiting_;
  int window_takes_ = 0;
  int window_waits_ = 0;
};

}  // namespace qrc
