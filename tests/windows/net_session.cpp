// A POS application's session on a network port behind COM1, run under wine against KQ.dll:
// tests/wine/wine_net_test maps COM1 to its kqemu device and makes the same session on libKQ.so
// (tests/wine/net_sessions.h). Each result is one "name=value" line.
//
//   net_session.exe receipt|stalled|gone|lost|talking|inqueue|answers|flow|cut|line|queue [GO-FILE]
//   net_session.exe refused NAME=URL...
// A session that waits for the test (the device stopped, gone, or done with its part) prints
// "ready=N" at its Nth such step and waits for GO-FILE followed by N to appear. "refused" opens
// COM1 mapped to each URL in turn and prints NAME=result,WinErrCode,milliseconds.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "include/kq.h"
#include "tests/wine/net_sessions.h"

namespace {

unsigned char g_block[kq::wine::kStallBlock];

struct Host {
  const char* go_file = nullptr;
  int steps = 0;

  void Print(const char* name, int value) {
    std::printf("%s=%d\n", name, value);
    std::fflush(stdout);
  }
  void PrintList(const char* name, const int* values, int count) {
    std::printf("%s=", name);
    for (int i = 0; i < count; ++i) std::printf("%d,", values[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::uint64_t NowMs() { return GetTickCount64(); }
  // The test creates the step's file once it has done its part; 30 s end a test that never does.
  void Go() {
    Print("ready", ++steps);
    char file[MAX_PATH];
    std::snprintf(file, sizeof file, "%s%d", go_file, steps);
    for (int i = 0; i < 3000 && GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Host host;
  host.go_file = argc > 2 ? argv[2] : "";
  if (std::strcmp(argv[1], "receipt") == 0) {
    kq::wine::ReceiptSession(host);
  } else if (std::strcmp(argv[1], "stalled") == 0) {
    for (int i = 0; i < kq::wine::kStallBlock; ++i)
      g_block[i] = static_cast<unsigned char>('A' + i % 26);
    kq::wine::StalledSession(host, g_block);
  } else if (std::strcmp(argv[1], "gone") == 0) {
    kq::wine::GoneSession(host);
  } else if (std::strcmp(argv[1], "lost") == 0) {
    kq::wine::LostWhileSendingSession(host);
  } else if (std::strcmp(argv[1], "talking") == 0) {
    kq::wine::TalkingPrinterSession(host, g_block);
  } else if (std::strcmp(argv[1], "inqueue") == 0) {
    kq::wine::InputQueueSession(host);
  } else if (std::strcmp(argv[1], "answers") == 0) {
    kq::wine::AnswersSession(host);
  } else if (std::strcmp(argv[1], "flow") == 0) {
    kq::wine::FlowSession(host);
  } else if (std::strcmp(argv[1], "cut") == 0) {
    kq::wine::CutSession(host);
  } else if (std::strcmp(argv[1], "line") == 0) {
    kq::wine::LineSession(host);
  } else if (std::strcmp(argv[1], "queue") == 0) {
    kq::wine::QueueSession(host);
  } else if (std::strcmp(argv[1], "refused") == 0) {
    for (int i = 2; i < argc; ++i) {
      char* url = std::strchr(argv[i], '=');
      if (url == nullptr) return 2;
      *url++ = '\0';
      SetEnvironmentVariableA("KQ_COM1", url);
      const ULONGLONG start = GetTickCount64();
      const int opened = KQOpenPort(kq::wine::kNetPort, kq::wine::kNetSettings);
      std::printf("%s=%d,%d,%llu\n", argv[i], opened, WinErrCode(), GetTickCount64() - start);
      if (opened == 1) KQClosePort(kq::wine::kNetPort);
    }
    std::fflush(stdout);
  } else {
    return 2;
  }
  return 0;
}
