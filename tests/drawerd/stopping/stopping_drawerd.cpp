// kq-drawerd with a seam that stops the driver (SIGSTOP to itself, as a debugger or a swapped-out
// machine would) the first time the loop reaches the point of a request's life named by the first
// argument: `stopping_drawerd POINT OPTIONS...`. The tests continue it after the client has given
// up, and look at what was carried out.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kq-drawerd/options.h"
#include "tools/kq-drawerd/run.h"

namespace {

class StopOnce final : public kqd::Seam {
 public:
  explicit StopOnce(kqd::Point point) : point_(point) {}
  void At(kqd::Point point) override {
    if (point != point_ || stopped_) return;
    stopped_ = true;
    raise(SIGSTOP);
  }

 private:
  kqd::Point point_;
  bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int p = 0; p <= static_cast<int>(kqd::Point::kSent); ++p) {
    const auto point = static_cast<kqd::Point>(p);
    if (std::strcmp(argv[1], kqd::PointName(point)) != 0) continue;
    kqd::Options options;
    std::string error;
    bool help = false;
    if (!kqd::ParseOptions(argc - 1, argv + 1, &options, &error, &help) || help) {
      std::fprintf(stderr, "stopping_drawerd: %s\n", error.c_str());
      return 2;
    }
    StopOnce seam(point);
    return kqd::Run(options, seam);
  }
  std::fprintf(stderr, "stopping_drawerd: no point named %s\n", argv[1]);
  return 2;
}
