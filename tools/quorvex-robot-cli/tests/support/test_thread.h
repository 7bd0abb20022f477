// A thread and a gate for tests that run on every platform, from the system's own threads on
// Windows: the C++ library of the win32 thread model the Windows build uses has no std::thread,
// std::mutex or std::condition_variable. On Windows, include it after winsock2.h where that is
// included.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace qrc::testing {

#ifdef _WIN32
using ThreadId = DWORD;
inline ThreadId CurrentThreadId() { return ::GetCurrentThreadId(); }
inline void PauseFor(std::chrono::milliseconds time) { ::Sleep(static_cast<DWORD>(time.count())); }

// Runs `work` on a thread of its own from construction; joined when destroyed.
class TestThread {
 public:
  explicit TestThread(std::function<void()> work) : work_(std::move(work)) {
    thread_ = ::CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~TestThread() {
    if (thread_ == nullptr) return;
    ::WaitForSingleObject(thread_, INFINITE);
    ::CloseHandle(thread_);
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  bool started() const { return thread_ != nullptr; }

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<TestThread*>(self)->work_();
    return 0;
  }
  std::function<void()> work_;
  HANDLE thread_ = nullptr;
};

// Closed until Open; Wait returns once it is open.
class TestGate {
 public:
  TestGate() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestGate() { ::CloseHandle(event_); }
  TestGate(const TestGate&) = delete;
  TestGate& operator=(const TestGate&) = delete;
  void Open() { ::SetEvent(event_); }
  void Wait() { ::WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};
#else
using ThreadId = std::thread::id;
inline ThreadId CurrentThreadId() { return std::this_thread::get_id(); }
inline void PauseFor(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

class TestThread {
 public:
  explicit TestThread(std::function<void()> work) : thread_(std::move(work)) {}
  ~TestThread() { thread_.join(); }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;
  bool started() const { return true; }

 private:
  std::thread thread_;
};

class TestGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    signal_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    signal_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool open_ = false;
};
#endif

}  // namespace qrc::testing
