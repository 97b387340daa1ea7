// kq-serve: the till's devices for browser-based POS. A web page reaches the printers, displays
// and drawer through a local HTTP service: jobs of library calls that run whole and confirm,
// and status that is pushed as Server-Sent Events. See kq-serve(1) and docs/serve.md.
#include <signal.h>
#include <unistd.h>

#include <poll.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/event_streams.h"
#include "tools/common/http_server.h"
#include "tools/common/signal_pipe.h"
#include "tools/common/version.h"
#include "tools/kq-serve/options.h"
#include "tools/kq-serve/routes.h"
#include "tools/kq-serve/security.h"
#include "tools/kq-serve/service.h"
#include "tools/kq-serve/token.h"

namespace {

// Bodies, connections and event clients at most. Slow and stalled clients are dropped by the
// connection guard alone (the header time; a full socket that takes nothing), so libmicrohttpd's
// own idle timeout is off. An event stream with nothing to say sends a comment every few seconds,
// which keeps proxies from closing it and shows a client that has gone.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr unsigned kMaxConnections = 64;
constexpr std::size_t kMaxEventClients = 64;
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr auto kKeepAlive = std::chrono::seconds(4);

// --test-clock: takes what standard input has, and for each whole line "advance MS" moves the
// poll clock on and prints "clock MS" (its time) once the polls then due are made. False at the
// end of the input.
bool AdvanceTestClock(kqserve::Service& service) {
  static std::string line;
  char buf[256];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) return n < 0 && errno == EINTR;
  line.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
    long long ms = 0;
    if (std::sscanf(line.c_str(), "advance %lld", &ms) == 1 && ms >= 0) {
      std::printf("clock %lld\n", static_cast<long long>(service.Advance(ms)));
    } else {
      std::printf("error: want advance MS\n");
    }
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kqserve;
  if (kqtools::AnswerVersion(argc, argv, "kq-serve")) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(Usage(), stdout);
    return 0;
  }
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "kq-serve: %s\n%s", error.c_str(), Usage());
    return 2;
  }
  // The devices behind the ports, read by the library at every open.
  for (const auto& [variable, device] : options.maps) setenv(variable.c_str(), device.c_str(), 1);
  const std::string token_file =
      options.token_file.empty() ? DefaultTokenFile() : options.token_file;
  std::string token;
  if (!LoadToken(token_file, &token, &error)) {
    std::fprintf(stderr, "kq-serve: %s\n", error.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!kqtools::WatchStopSignals()) {
    std::fprintf(stderr, "kq-serve: cannot watch for signals\n");
    return 1;
  }

  kq::tools::HttpServer::Limits limits;
  limits.max_body = kMaxBody;
  limits.max_connections = kMaxConnections;
  limits.header_time = options.header_time;
  limits.idle_seconds = 0;
  kq::tools::EventStreams events(
      kq::tools::EventStreams::Options{kMaxEventClients, kMaxQueuedEvents, false, kKeepAlive});
  Service service(options, events);
  Security security(token, options.origins, limits.max_body);
  Routes routes(service, events, security);
  kq::tools::HttpServer server(
      limits, {[&](const HttpRequest& head) { return security.Check(head); },
               [&](const HttpRequest& request) { return routes.Handle(request); }, &JsonError,
               [&](const HttpRequest& request, HttpResponse& r) { security.AddCors(request, r); }});
  service.Start();
  if (!server.Start(options.listen, error)) {
    std::fprintf(stderr, "kq-serve: %s\n", error.c_str());
    service.Stop();
    return 1;
  }
  std::printf("kq-serve: listening on %s\n", server.url().c_str());
  std::fflush(stdout);

  // Until a stop signal; with --test-clock, standard input moves the poll clock meanwhile.
  pollfd p[2] = {{kqtools::StopSignalFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const nfds_t watched = options.test_clock ? 2 : 1;
  for (;;) {
    if (poll(p, watched, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) break;
    if (watched == 2 && p[1].revents != 0 && !AdvanceTestClock(service)) p[1].fd = -1;
  }
  events.Stop();
  service.Stop();
  server.Stop();
  kqtools::CloseStopSignals();
  return 0;
}
