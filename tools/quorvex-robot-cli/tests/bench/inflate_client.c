/* The floor of the gzip path: writes the tool's request bytes, skips the answer head, and inflates
 * the gzip body (zlib checks the trailer itself) into one 64 KiB buffer, throwing the bytes away;
 * prints the number of decoded bytes as its one line. The compressed bytes come straight from the
 * socket into one 64 KiB input buffer, as in the tool.
 *
 *   inflate-client PORT [CODE]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "bench_client.h"

/* The tool's read size (kReadBufferBytes in http_answer.cpp and json_reader.cpp, and the gzip
 * reader's input buffer), stated again on purpose: C cannot take it from the tool's C++ headers,
 * and the comparison is fair only while the two match. */
enum { kBufferBytes = 64 * 1024, kGzipWindowBits = 16 + 15 };

static unsigned char input[kBufferBytes];
static unsigned char output[kBufferBytes];

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: inflate-client PORT [CODE]\n", stderr);
    return 2;
  }
  const unsigned port = (unsigned)strtoul(argv[1], NULL, 10);
  const size_t len = bench_request((char*)input, sizeof input, argc > 2 ? argv[2] : "abc", port);
  const int fd = len == 0 ? -1 : bench_send_request(port, (const char*)input, len, 0);
  if (fd < 0) return 1;

  /* The head ends at the first empty line; what follows it in the same reads is body. */
  size_t held = 0;
  size_t body = 0;
  while (body == 0) {
    const ssize_t n = recv(fd, input + held, sizeof input - held, 0);
    if (n <= 0) return 1;
    held += (size_t)n;
    for (size_t i = 3; i < held; ++i) {
      if (memcmp(input + i - 3, "\r\n\r\n", 4) == 0) {
        body = i + 1;
        break;
      }
    }
    if (body == 0 && held == sizeof input) return 1;
  }

  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return 1;
  zs.next_in = input + body;
  zs.avail_in = (uInt)(held - body);
  unsigned long long total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0) {
      const ssize_t n = recv(fd, input, sizeof input, 0);
      if (n <= 0) break;
      zs.next_in = input;
      zs.avail_in = (uInt)n;
    }
    zs.next_out = output;
    zs.avail_out = sizeof output;
    rc = inflate(&zs, Z_NO_FLUSH);
    total += sizeof output - zs.avail_out;
  }
  inflateEnd(&zs);
  close(fd);
  printf("%llu\n", total);
  return rc != Z_STREAM_END;
}
