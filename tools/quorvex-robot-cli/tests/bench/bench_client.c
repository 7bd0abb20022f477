/* The shared part of the baseline clients: the request bytes and a blocking connection. Nothing
 * here races address families or bounds the time: it is the least that an exchange takes. */
#include "bench_client.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

size_t bench_request(char* out, size_t cap, const char* code, unsigned port) {
  char body[512];
  const int body_len =
      snprintf(body, sizeof body, "{\"spkgCode\":\"%s\",\"ignoreCallout\":false}\n", code);
  if (body_len < 0 || (size_t)body_len >= sizeof body) return 0;
  const int len = snprintf(out, cap,
                           "POST /tasks HTTP/1.1\r\n"
                           "Host: localhost:%u\r\n"
                           "User-Agent: QuorvexRobotCli/1.0\r\n"
                           "Content-Length: %d\r\n"
                           "Content-Type: application/json\r\n"
                           "Accept-Encoding: gzip\r\n"
                           "\r\n"
                           "%s",
                           port, body_len, body);
  if (len < 0 || (size_t)len >= cap) return 0;
  return (size_t)len;
}

int bench_send_request(unsigned port, const char* request, size_t len) {
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = NULL;
  const int status = getaddrinfo("localhost", service, &hints, &list);
  if (status != 0) {
    fprintf(stderr, "lookup localhost: %s\n", gai_strerror(status));
    return -1;
  }
  int fd = -1;
  for (struct addrinfo* ai = list; ai != NULL && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    perror("connect");
    return -1;
  }
  while (len > 0) {
    const ssize_t n = send(fd, request, len, MSG_NOSIGNAL);
    if (n <= 0) {
      perror("send");
      close(fd);
      return -1;
    }
    request += n;
    len -= (size_t)n;
  }
  return fd;
}
