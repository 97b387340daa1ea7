// A POS application's sends on COM1 while nobody reads the line, run under wine against KQ.dll;
// tests/wine/wine_com_test plays the device, which starts reading again when told "again=" and
// then answers "GO". Each step prints one "name=value" line.
//
//   stall_session.exe
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "include/kq.h"

namespace {

constexpr int kPort = 1;
constexpr int kBlock = 1 << 20;  // far more than a pseudo-terminal holds
constexpr int kTail = 1000;
unsigned char g_block[kBlock];

// Sends `count` bytes of the block and prints what went and how long the send took.
void TimedSend(const char* name, int count) {
  const DWORD start = GetTickCount();
  const int sent = KQSendPort(kPort, g_block, count);
  std::printf("%s=%d %s_ms=%lu\n", name, sent, name,
              static_cast<unsigned long>(GetTickCount() - start));
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (int i = 0; i < kBlock; ++i) g_block[i] = static_cast<unsigned char>('A' + i % 26);
  std::printf("open=%d\n", KQOpenPort(kPort, "115200,N,8,1"));
  TimedSend("stalled", kBlock);
  TimedSend("again", kBlock);
  // The device reads again: "GO" arrives, and a send goes out whole.
  unsigned char go[2] = {};
  int got = 0;
  const DWORD start = GetTickCount();
  while (got < 2 && GetTickCount() - start < 20000) {
    got += KQReadPort(kPort, go + got, 2 - got);
    if (got < 2) Sleep(5);
  }
  std::printf("go=%.*s\n", got, reinterpret_cast<char*>(go));
  TimedSend("after", kTail);
  std::printf("close=%d\n", KQClosePort(kPort));
  std::fflush(stdout);
  return 0;
}
