// ReadAheadReader: the first kReadAheadDirectBytes straight from the upstream, then a worker
// thread that fills a ring of kReadAheadBuffers buffers, one upstream read per buffer, while the
// caller empties them. The lock is taken once per buffer on each side, never per byte; a side
// sleeps on its own condition variable only when the ring is full (worker) or empty (caller), and
// is woken only when it sleeps.
#include "read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace qrc {

// The ring and the thread. Buffer `head` is the one the caller takes next or is reading; the
// worker fills buffer `tail`, which is never one of the `filled` ones, so the caller's buffer is
// never written while it is read. All of it is under `mutex` but the worker's own part.
struct ReadAheadReader::Worker {
  explicit Worker(ByteReader& source) : upstream(source) {}

  void Run();

  ByteReader& upstream;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable has_bytes;  // the caller sleeps here for a full buffer or the outcome
  std::condition_variable has_room;   // the worker sleeps here for empty buffers or the stop
  std::size_t head = 0;
  std::size_t filled = 0;  // full buffers, the one the caller reads included
  bool finished = false;   // the upstream gave 0, with `outcome`; the worker has ended
  std::size_t sizes[kReadAheadBuffers] = {};
  bool holding = false;  // the caller is reading buffer `head`
  bool caller_sleeping = false;
  bool worker_sleeping = false;
  bool stop = false;  // the reader is being destroyed
  Error outcome;

  // The worker's own.
  std::size_t tail = 0;
  // Not initialised: only the bytes that an upstream read stored are handed out.
  char buffers[kReadAheadBuffers][kReadAheadBufferBytes];
};

// A sleeping worker is woken once half the ring is free again, not for every buffer freed, so
// that a caller slower than the worker seldom pays for a wake-up.
constexpr std::size_t kWakeWorkerAtFilled = kReadAheadBuffers / 2;

void ReadAheadReader::Worker::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    while (filled == kReadAheadBuffers && !stop) {
      worker_sleeping = true;
      has_room.wait(lock);
      worker_sleeping = false;
    }
    if (stop) return;
    lock.unlock();
    Error error;
    const std::size_t n = upstream.Read(buffers[tail], kReadAheadBufferBytes, error);
    lock.lock();
    if (n == 0) {
      outcome = std::move(error);
      finished = true;
    } else {
      sizes[tail] = n;
      ++filled;
      tail = (tail + 1) % kReadAheadBuffers;
    }
    if (caller_sleeping) has_bytes.notify_one();
    if (n == 0) return;
  }
}

ReadAheadReader::ReadAheadReader(ByteReader& upstream, ReadInterrupt& interrupt)
    : upstream_(upstream), interrupt_(interrupt) {}

ReadAheadReader::~ReadAheadReader() {
  if (!worker_) return;
  Worker& w = *worker_;
  bool in_read = false;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stop = true;
    // Neither ended nor with the ring full: inside an upstream read, or about to start one (the
    // worker reads only into a free buffer, and only it fills them).
    in_read = !w.finished && w.filled < kReadAheadBuffers;
    if (w.worker_sleeping) w.has_room.notify_one();
  }
  // A read that waits for bytes which may never come (the service keeps the connection open and
  // sends nothing more) returns only when stopped; one started after this returns at once too.
  if (in_read) interrupt_.Interrupt();
  w.thread.join();
}

std::size_t ReadAheadReader::Read(char* buf, std::size_t cap, Error& error) {
  if (left_ == 0) {
    if (done_) return Finish(outcome_, error);
    if (!worker_ && (direct_left_ > 0 || direct_only_ || !StartWorker())) {
      return ReadDirect(buf, cap, error);
    }
    if (!TakeNextBuffer()) {
      done_ = true;
      return Finish(outcome_, error);
    }
  }
  const std::size_t n = std::min(cap, left_);
  std::memcpy(buf, at_, n);
  at_ += n;
  left_ -= n;
  return n;
}

std::size_t ReadAheadReader::ReadDirect(char* buf, std::size_t cap, Error& error) {
  const std::size_t n = upstream_.Read(buf, cap, error);
  if (n == 0) {
    done_ = true;
    outcome_ = error;
    return 0;
  }
  direct_left_ -= std::min(n, direct_left_);
  return n;
}

std::size_t ReadAheadReader::Finish(Error outcome, Error& error) {
  if (outcome) error = std::move(outcome);
  return 0;
}

bool ReadAheadReader::StartWorker() {
  if (!interrupt_.Prepare()) {
    direct_only_ = true;
    return false;
  }
  try {
    auto worker = std::make_unique<Worker>(upstream_);
    worker->thread = std::thread(&Worker::Run, worker.get());
    worker_ = std::move(worker);
    return true;
  } catch (const std::exception&) {
    // No memory for the ring or no thread (std::system_error): the upstream is read here.
    direct_only_ = true;
    return false;
  }
}

bool ReadAheadReader::TakeNextBuffer() {
  Worker& w = *worker_;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.holding) {
    w.holding = false;
    w.head = (w.head + 1) % kReadAheadBuffers;
    --w.filled;
    if (w.worker_sleeping && w.filled <= kWakeWorkerAtFilled) w.has_room.notify_one();
  }
  while (w.filled == 0 && !w.finished) {
    w.caller_sleeping = true;
    w.has_bytes.wait(lock);
    w.caller_sleeping = false;
  }
  if (w.filled == 0) {
    outcome_ = w.outcome;
    return false;
  }
  w.holding = true;
  at_ = w.buffers[w.head];
  left_ = w.sizes[w.head];
  return true;
}

}  // namespace qrc
