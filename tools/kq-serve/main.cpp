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

// Bodies, connections and event clients at most; a client that neither sends nor takes anything
// for kIdleSeconds is dropped, so an event stream with nothing to say sends a comment well inside
// that time.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr unsigned kMaxConnections = 64;
constexpr std::size_t kMaxEventClients = 64;
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr unsigned kIdleSeconds = 10;
constexpr auto kKeepAlive = std::chrono::seconds(4);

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
  limits.idle_seconds = kIdleSeconds;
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

  pollfd p{kqtools::StopSignalFd(), POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  events.Stop();
  service.Stop();
  server.Stop();
  kqtools::CloseStopSignals();
  return 0;
}
