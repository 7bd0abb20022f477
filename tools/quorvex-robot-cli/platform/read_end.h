// How a socket connection's reads end, the same on both systems: the first read that fails, or
// that meets the peer's close, ends them; every later read returns nothing again, with the same
// failure if there was one.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "../error.h"

namespace qrc::platform {

class ReadEnd {
 public:
  // True once the reads have ended; `error` then holds their failure, if they failed.
  bool Reached(Error& error) const {
    if (ended_ && !failure_.empty()) error = Error(failure_);
    return ended_;
  }
  // The peer closed the connection: this read and every later one give 0 bytes and no error.
  std::size_t Close() {
    ended_ = true;
    return 0;
  }
  // The read failed: this one and every later one give 0 bytes and `failure`.
  std::size_t Fail(std::string failure, Error& error) {
    ended_ = true;
    failure_ = std::move(failure);
    error = Error(failure_);
    return 0;
  }

 private:
  bool ended_ = false;
  std::string failure_;
};

}  // namespace qrc::platform
