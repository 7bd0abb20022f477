// The seam that everything on the answer side shares: the socket, the body framing, the gzip reader
// and the JSON reader each take a ByteReader, and all but the JSON reader are one.
#pragma once

#include <cstddef>

#include "error.h"

namespace qrc {

class ByteReader {
 public:
  virtual ~ByteReader() = default;

  // Reads at most `cap` bytes (cap > 0) into `buf`. Returns as soon as at least one byte is
  // available, never waiting to fill the buffer. The result is the number of bytes stored, > 0;
  // 0 means the end of the stream when `error` is left empty, or a failure whose text is put in
  // `error` (passed on unchanged by every layer above). After 0 is returned, later calls return 0
  // again with the same outcome.
  virtual std::size_t Read(char* buf, std::size_t cap, Error& error) = 0;
};

}  // namespace qrc
