// kq-drawerd: serves the cash drawer to the KQ library over a Unix-domain socket (run.h: a run,
// loop.h: how clients are served, listener.h: the socket, terminal_lines.h: the serial drawer's
// lines). Logs go to standard error with the level prefixes journald reads: errors and warnings
// (faults, refused requests, misbehaving clients) and the drawer's openings always, each
// connection only with -v.
#include <cstdio>
#include <string>

#include "tools/common/version.h"
#include "tools/kq-drawerd/options.h"
#include "tools/kq-drawerd/run.h"

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kq-drawerd")) return 0;
  kqd::Options options;
  std::string error;
  bool help = false;
  if (!kqd::ParseOptions(argc, argv, &options, &error, &help)) {
    std::fprintf(stderr, "kq-drawerd: %s\n%s", error.c_str(), kqd::kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kqd::kUsage, stdout);
    return 0;
  }
  kqd::Seam none;
  return kqd::Run(options, none);
}
