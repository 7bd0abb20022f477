// GoogleTest's Notification for the Windows build, on an event of the system's: the C++ library
// of the win32 thread model that the build uses has no std::mutex or std::condition_variable,
// which GoogleTest's own Notification is written with. Included before every source that
// includes GoogleTest (googletest_from_source.cmake); GTEST_HAS_NOTIFICATION_ makes GoogleTest
// take this one.
#pragma once

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

// Notify once; WaitForNotification returns once notified.
class Notification {
 public:
  Notification();
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify();
  void WaitForNotification();

 private:
  void* event_;  // a manual-reset event's HANDLE
};

}  // namespace testing::internal
