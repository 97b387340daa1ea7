/*
 * Picks the answer to a request by its path and then its method, so a known path with the wrong
 * method gets 405 and an unknown path 404. Handle sends OPTIONS to Security for any path and the
 * rest to Route. A posted job is parsed, queued through Service and then either waited for or
 * answered at once with its number, which GetJob looks up later.
 */
#include "tools/kq-serve/routes.h"

#include <cstdint>

#include "tools/kq-serve/families.h"
#include "tools/kq-serve/kq_js.h"

namespace kqserve {
namespace {

using nlohmann::json;

// Job numbers stay exact in JavaScript, whose numbers are doubles.
constexpr std::int64_t kMaxJobNumber = (std::int64_t{1} << 53) - 1;

HttpResponse Json(int status, const json& value) {
  HttpResponse r;
  r.status = status;
  r.type = "application/json";
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

HttpResponse MethodNotAllowed(const char* allow) {
  HttpResponse r = JsonError(405, std::string("this route takes ") + allow);
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace

HttpResponse Routes::Handle(const HttpRequest& request) {
  if (request.method == "OPTIONS") return security_.Preflight(request);
  return Route(request);
}

HttpResponse Routes::Route(const HttpRequest& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  if (path == "/v1/devices") {
    if (!get) return MethodNotAllowed("GET");
    return Json(200, service_.Devices());
  }
  if (path == "/v1/events") {
    if (!get) return MethodNotAllowed("GET");
    return Events();
  }
  if (path == "/v1/kq.js") {
    if (!get) return MethodNotAllowed("GET");
    HttpResponse r;
    r.type = "text/javascript; charset=utf-8";
    r.body = kKqJs;
    return r;
  }
  static const std::string kJobs = "/v1/jobs/";
  if (path.rfind(kJobs, 0) == 0) {
    if (!get) return MethodNotAllowed("GET");
    return GetJob(path.substr(kJobs.size()));
  }
  static const std::string kDevices = "/v1/devices/";
  static const std::string kJobsTail = "/jobs";
  // The size test demands a name and keeps the two patterns from sharing a slash: /v1/devices/jobs
  // matches both but has 16 characters, not more than 12 + 5, and the length computed below would
  // wrap around.
  if (path.rfind(kDevices, 0) == 0 && path.size() > kDevices.size() + kJobsTail.size() &&
      path.compare(path.size() - kJobsTail.size(), kJobsTail.size(), kJobsTail) == 0) {
    if (request.method != "POST") return MethodNotAllowed("POST");
    const std::string name =
        path.substr(kDevices.size(), path.size() - kDevices.size() - kJobsTail.size());
    return PostJob(request, name);
  }
  return JsonError(404, "no such route: " + path);
}

HttpResponse Routes::PostJob(const HttpRequest& request, const std::string& device) {
  const std::string family = service_.FamilyOf(device);
  if (family.empty()) return JsonError(404, "no device named " + device);
  if (request.body_too_big) return JsonError(413, "the body is over 1048576 bytes");
  // With exceptions off, bad JSON comes back as a discarded value.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return JsonError(400, "the body is not JSON");
  std::vector<Call> calls;
  Refusal refusal;
  if (!ReadCalls(body, family, &calls, &refusal)) return JsonError(refusal.status, refusal.error);
  if (!service_.Online(device)) return JsonError(503, device + " is offline");
  const std::string* wait = request.Query("wait");
  // Waiting is the default; only wait=0 turns it off.
  const bool waited = wait == nullptr || *wait != "0";
  std::string refused;
  // A job submitted as waited is run by the thread that calls Wait, not by the service's loop, so
  // Wait must follow or the job would block the queue once at its front.
  const auto job = service_.Submit(device, std::move(calls), waited, &refused);
  if (!job) return JsonError(503, refused);
  if (!waited) return Json(202, json{{"job", job->id}, {"state", "queued"}});
  service_.Wait(job);
  // A job that ran and failed also gets 200; its state and error tell the outcome.
  return Json(200, service_.JobJson(*job));
}

HttpResponse Routes::GetJob(const std::string& id) {
  std::int64_t number = 0;
  for (char c : id) {
    // Tested before the multiplication, so number stays at or below 9007199254740999, far inside
    // 64 bits, however many digits come.
    if (c < '0' || c > '9' || number > kMaxJobNumber / 10) return JsonError(404, "no job " + id);
    number = number * 10 + (c - '0');
  }
  const auto job = id.empty() ? nullptr : service_.FindJob(number);
  if (!job) return JsonError(404, "no job " + id);
  return Json(200, service_.JobJson(*job));
}

HttpResponse Routes::Events() {
  // The current status of each device is handed to Join with the new client, as later events
  // report only changes.
  std::optional<HttpResponse> stream = events_.Join(service_.CurrentEvents());
  if (!stream) return JsonError(503, "too many event clients");
  return std::move(*stream);
}

}  // namespace kqserve
