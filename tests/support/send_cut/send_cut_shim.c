/* A socket that takes part of a send and then nothing, for the Windows programs under wine, whose
 * Winsock sends end in the C library's sendmsg: preloaded into 64-bit wine, this cuts the sends on
 * the connection to port KQ_TEST_CUT_PORT of 127.0.0.1. The first send there of more than
 * KQ_TEST_CUT_BYTES bytes takes that many; from then on every send there takes nothing (EAGAIN,
 * a peer that stopped reading) until the file named by KQ_TEST_CUT_UNTIL exists. Every other call
 * goes to the C library. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_cut = 0; /* the cut has happened */

static int IsTheConnection(int fd) {
  const char* port = getenv("KQ_TEST_CUT_PORT");
  struct sockaddr_in peer;
  socklen_t length = sizeof peer;
  if (port == NULL || getpeername(fd, (struct sockaddr*)&peer, &length) != 0) return 0;
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
         ntohs(peer.sin_port) == atoi(port);
}

/* How many of `size` bytes the connection takes now, or -1 for none (errno set). */
static ssize_t Budget(size_t size) {
  if (g_cut) {
    const char* until = getenv("KQ_TEST_CUT_UNTIL");
    if (until != NULL && access(until, F_OK) == 0) return (ssize_t)size;
    errno = EAGAIN;
    return -1;
  }
  const char* bytes = getenv("KQ_TEST_CUT_BYTES");
  const size_t cut = bytes != NULL ? (size_t)atol(bytes) : 0;
  if (cut == 0 || size <= cut) return (ssize_t)size;
  g_cut = 1;
  return (ssize_t)cut;
}

__attribute__((visibility("default"))) ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  static ssize_t (*real)(int, const struct msghdr*, int) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, const struct msghdr*, int))dlsym(RTLD_NEXT, "sendmsg");
  if (!IsTheConnection(fd)) return real(fd, message, flags);
  size_t size = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) size += message->msg_iov[i].iov_len;
  const ssize_t budget = Budget(size);
  if (budget < 0) return -1;
  if ((size_t)budget == size) return real(fd, message, flags);
  /* The same message, its buffers cut to the budget. */
  struct iovec parts[64];
  struct msghdr cut = *message;
  size_t left = (size_t)budget, n = 0;
  for (size_t i = 0; i < message->msg_iovlen && left > 0 && n < 64; ++i, ++n) {
    parts[n] = message->msg_iov[i];
    if (parts[n].iov_len > left) parts[n].iov_len = left;
    left -= parts[n].iov_len;
  }
  cut.msg_iov = parts;
  cut.msg_iovlen = n;
  return real(fd, &cut, flags);
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* data, size_t size, int flags) {
  static ssize_t (*real)(int, const void*, size_t, int) = NULL;
  if (real == NULL) real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  if (!IsTheConnection(fd)) return real(fd, data, size, flags);
  const ssize_t budget = Budget(size);
  return budget < 0 ? -1 : real(fd, data, (size_t)budget, flags);
}
