// ReadAheadReader: the first kReadAheadDirectBytes straight from the upstream, then a worker
// thread that fills a ring of kReadAheadBuffers buffers, one upstream read per buffer, while the
// caller empties them. The lock is taken once per buffer on each side, never per byte; a side
// sleeps on its own condition variable only when the ring is full (worker) or empty (caller), and
// is woken only when it sleeps. Unless the sample read through the worker took less than 9/10 of
// the one read directly, the worker stops after its current read and the caller reads the
// upstream itself for the rest (the choice in read_ahead.h).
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
  bool stop = false;         // the reader is being destroyed
  bool hand_back = false;    // the caller asks the worker to stop after its current read
  bool handed_back = false;  // the worker stopped for it before the end: it has ended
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
    while (filled == kReadAheadBuffers && !stop && !hand_back) {
      worker_sleeping = true;
      has_room.wait(lock);
      worker_sleeping = false;
    }
    if (stop) return;
    if (hand_back) {  // asked while waiting for room, or before the first read
      handed_back = true;
      if (caller_sleeping) has_bytes.notify_one();
      return;
    }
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
      handed_back = hand_back;
    }
    if (caller_sleeping) has_bytes.notify_one();
    if (finished || handed_back) return;
  }
}

ReadAheadReader::ReadAheadReader(ByteReader& upstream, ReadInterrupt& interrupt, ReadAheadClock now,
                                 std::size_t sample_bytes)
    : upstream_(upstream),
      interrupt_(interrupt),
      now_(now),
      sample_bytes_(sample_bytes),
      sample_left_(sample_bytes),
      warm_up_left_(std::max<std::size_t>(1, sample_bytes / kReadAheadWarmUpShare)) {}

ReadAheadReader::~ReadAheadReader() {
  if (!worker_) return;
  Worker& w = *worker_;
  bool in_read = false;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stop = true;
    // Neither ended nor with the ring full: inside an upstream read, or about to start one (the
    // worker reads only into a free buffer, and only it fills them). A hand-back asked for does
    // not end that read: it returns only when bytes come.
    in_read = !w.finished && !w.handed_back && w.filled < kReadAheadBuffers;
    if (w.worker_sleeping) w.has_room.notify_one();
  }
  // A read that waits for bytes which may never come (the service keeps the connection open and
  // sends nothing more) returns only when stopped; one started after this returns at once too.
  if (in_read) interrupt_.Interrupt();
  w.thread.join();
}

std::size_t ReadAheadReader::Read(char* buf, std::size_t cap, Error& error) {
  const char* data = nullptr;
  const std::size_t n = ReadInPlace(buf, cap, data, error);
  if (n > 0 && data != buf) std::memcpy(buf, data, n);
  return n;
}

// A buffer taken from the ring goes back to it only at the next take, which comes from a later
// call: what is lent from it stays valid until then.
std::size_t ReadAheadReader::ReadInPlace(char* buf, std::size_t cap, const char*& data,
                                         Error& error) {
  data = buf;
  if (left_ == 0) {
    if (done_) return Finish(outcome_, error);
    if (!worker_ &&
        (direct_left_ > 0 || direct_only_ || sample_ == Sample::kDirect || !StartWorker())) {
      return ReadDirect(buf, cap, error);
    }
    switch (TakeNextBuffer()) {
      case Take::kBuffer:
        break;
      case Take::kOutcome:
        done_ = true;
        return Finish(outcome_, error);
      case Take::kHandedBack:
        TakeBackUpstream();
        return ReadDirect(buf, cap, error);
    }
  }
  const std::size_t n = std::min(cap, left_);
  data = at_;
  at_ += n;
  left_ -= n;
  return n;
}

std::size_t ReadAheadReader::ReadDirect(char* buf, std::size_t cap, Error& error) {
  const bool sampling = direct_left_ == 0 && sample_ == Sample::kDirect && !direct_only_;
  if (sampling && !sample_started_) {
    sample_start_ = now_();
    sample_started_ = true;
  }
  const std::size_t n = upstream_.Read(buf, cap, error);
  if (n == 0) {
    done_ = true;
    outcome_ = error;
    return 0;
  }
  if (sampling) {
    sample_left_ -= std::min(n, sample_left_);
    if (sample_left_ == 0) {
      direct_time_ = now_() - sample_start_;
      sample_ = Sample::kWorker;
      sample_left_ = sample_bytes_;
    }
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

ReadAheadReader::Take ReadAheadReader::TakeNextBuffer() {
  Worker& w = *worker_;
  std::unique_lock<std::mutex> lock(w.mutex);
  if (w.holding) {
    w.holding = false;
    w.head = (w.head + 1) % kReadAheadBuffers;
    --w.filled;
    if (w.worker_sleeping && w.filled <= kWakeWorkerAtFilled) w.has_room.notify_one();
  }
  while (w.filled == 0 && !w.finished && !w.handed_back) {
    w.caller_sleeping = true;
    w.has_bytes.wait(lock);
    w.caller_sleeping = false;
  }
  // The buffers that the worker filled before it stopped come first, then its end or failure.
  if (w.filled == 0) {
    if (!w.finished) return Take::kHandedBack;
    outcome_ = w.outcome;
    return Take::kOutcome;
  }
  w.holding = true;
  at_ = w.buffers[w.head];
  left_ = w.sizes[w.head];
  if (sample_ == Sample::kWorker && warm_up_left_ > 0) {
    // Not timed: the worker's start and first fills, and the scheduler moving the new thread.
    warm_up_left_ -= std::min(left_, warm_up_left_);
    if (warm_up_left_ == 0) sample_start_ = now_();  // the sample begins with the next take
  } else if (sample_ == Sample::kWorker) {
    sample_left_ -= std::min(left_, sample_left_);
    if (sample_left_ == 0) {
      sample_ = Sample::kDone;
      const auto worker_time = now_() - sample_start_;
      if (worker_time * kWorkerGainDenominator >= direct_time_ * kWorkerGainNumerator) {
        w.hand_back = true;
        if (w.worker_sleeping) w.has_room.notify_one();
      }
    }
  }
  return Take::kBuffer;
}

void ReadAheadReader::TakeBackUpstream() {
  // The worker has stopped reading: it set handed_back last, under the lock, and only returns
  // after that. The join orders its upstream reads before the caller's.
  worker_->thread.join();
  worker_.reset();
  at_ = nullptr;
  direct_only_ = true;
}

}  // namespace qrc
