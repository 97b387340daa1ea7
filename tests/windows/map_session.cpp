// Sends on COM1 through KQ.dll under wine while tests/wine/wine_net_test has pointed COM1 at files
// by the environment, the user's registry key and the machine's. The first text goes where the
// mappings point at the start; then the program drops its KQ_COM1 and the second text goes where
// they point without it, since every open looks the mapping up afresh.
//
//   map_session.exe FIRST SECOND
#include <windows.h>

#include <cstdio>

#include "include/kq.h"

namespace {

void Send(const char* name, const char* text) {
  const int opened = KQOpenPort(1, "9600,N,8,1");
  const int sent = opened == 1 ? KQSendStr(1, text) : 0;
  std::printf("%s_open=%d %s_sent=%d %s_close=%d\n", name, opened, name, sent, name,
              opened == 1 ? KQClosePort(1) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Send("first", argv[1]);
  SetEnvironmentVariableA("KQ_COM1", nullptr);
  Send("second", argv[2]);
  std::fflush(stdout);
  return 0;
}
