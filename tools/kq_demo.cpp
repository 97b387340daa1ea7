// kq_demo: opens COM1 through libKQ, sends a few commands and shows the bytes the device got.
//
// Without KQ_COM1 in the environment the demo plays the device itself: it opens a
// pseudo-terminal, points KQ_COM1 at its slave side and reads the master side, so it runs on a
// machine without any serial port. With KQ_COM1 set, the commands go to that device and only
// the send results are shown.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "include/kq.h"

namespace {

constexpr int kPort = 1;
constexpr int kReadWaitMs = 500;

const unsigned char kInitialise[] = {0x1B, 0x40};      // ESC @
const unsigned char kClearScreen[] = {0x0C};           // FF
const unsigned char kCursorTo[] = {0x1F, 0x24, 1, 1};  // US $ column row

// The pseudo-terminal the demo plays the device on; -1 when a real device is used.
int g_master = -1;

bool StartOwnDevice() {
  g_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) return false;
  char name[128];
  if (ptsname_r(g_master, name, sizeof name) != 0) return false;
  setenv("KQ_COM1", name, 1);
  std::printf("no KQ_COM1 set: playing the device on %s\n", name);
  return true;
}

// What the device received since the last call, gathered until the line stays quiet.
std::vector<unsigned char> DeviceReceived() {
  std::vector<unsigned char> out;
  if (g_master < 0) return out;
  unsigned char buffer[256];
  pollfd p{g_master, POLLIN, 0};
  while (poll(&p, 1, out.empty() ? kReadWaitMs : 20) > 0) {
    ssize_t n = read(g_master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

unsigned g_block_check = 0;  // XOR of every byte the device received

void Show(const char* what, int result) {
  std::printf("%-34s -> %d", what, result);
  if (g_master >= 0) {
    std::printf("   device got:");
    for (unsigned char b : DeviceReceived()) {
      std::printf(" %02X", b);
      g_block_check ^= b;
    }
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf(
        "usage: %s\n  sends a few commands to COM1 (KQ_COM1, or a pseudo-terminal of its "
        "own when unset)\n",
        argv[0]);
    return 0;
  }
  const char* com1 = getenv("KQ_COM1");
  if (com1 == nullptr || com1[0] == '\0') {
    if (!StartOwnDevice()) {
      std::fprintf(stderr, "kq_demo: cannot open a pseudo-terminal\n");
      return 1;
    }
  } else {
    std::printf("sending to KQ_COM1=%s\n", com1);
  }

  if (KQOpenPort(kPort, "9600,N,8,1") != 1) {
    std::fprintf(stderr, "kq_demo: cannot open COM1 (%s)\n", getenv("KQ_COM1"));
    return 1;
  }
  Show("KQSendPort(ESC @)", KQSendPort(kPort, kInitialise, sizeof kInitialise));
  Show("KQSendPort(FF)", KQSendPort(kPort, kClearScreen, sizeof kClearScreen));
  Show("KQSendPort(US $ 1 1)", KQSendPort(kPort, kCursorTo, sizeof kCursorTo));
  Show("KQSendStr(\"Hello, KQ\")", KQSendStr(kPort, "Hello, KQ"));
  Show("KQSendByte(0x0A)", KQSendByte(kPort, 0x0A));

  if (g_master >= 0) {
    std::printf("block check (XOR of the bytes sent): %02X\n", g_block_check);
    // The device answers; the library reads what has arrived without waiting.
    const unsigned char reply[] = {'O', 'K'};
    if (write(g_master, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply)) {
      unsigned char got[8] = {};
      int n = 0;
      for (int tries = 0; tries < 500 && n < 2; ++tries) {
        n += KQReadPort(kPort, got + n, 2 - n);
        if (n < 2) usleep(1000);
      }
      std::printf("KQReadPort after the device answered -> %d: %.*s\n", n, n,
                  reinterpret_cast<char*>(got));
    }
  }
  KQClosePort(kPort);
  if (g_master >= 0) close(g_master);
  return 0;
}
