/*
 * Decides from a request's head whether it may go on, and builds the CORS headers browsers need.
 * Check goes from host to origin to token to declared length, and the first failure is the answer.
 * Preflight answers OPTIONS without naming an origin; AddCors adds that, so it has to be applied
 * to preflight answers too.
 */
#include "tools/kq-serve/security.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tools/common/token.h"

namespace kqserve {
namespace {

using kq::tools::AsciiLower;

// A multiple of max_body_: with a limit of 1000 bytes, a declared length of 4000 passes Check and
// 4001 is refused.
constexpr std::size_t kRefusedUnread = 4;
constexpr const char* kScript = "/v1/kq.js";
constexpr const char* kEvents = "/v1/events";

}  // namespace

HttpResponse JsonError(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  r.type = "application/json";
  // Messages can echo text from the request, such as its path or origin, so invalid UTF-8 is
  // replaced where dump would throw.
  r.body = nlohmann::json{{"error", message}}.dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
  return r;
}

Security::Security(std::string token, std::vector<std::string> origins, std::size_t max_body)
    : token_(std::move(token)), origins_(std::move(origins)), max_body_(max_body) {}

bool Security::AllowedOrigin(const std::string& origin) const {
  // Only this side is folded; origins_ must already be in lower case. The match is on the whole
  // text, port included.
  const std::string o = AsciiLower(origin);
  for (const std::string& allowed : origins_) {
    if (o == allowed) return true;
  }
  return false;
}

std::optional<HttpResponse> Security::Check(const HttpRequest& head) const {
  if (!head.own_host) return JsonError(403, "the Host header does not name this service");
  const std::string* origin = head.Header("origin");
  // A request without an Origin goes on to the token check. One with a foreign Origin stops here,
  // even for the script or a preflight, because those exemptions come later.
  if (origin != nullptr && !AllowedOrigin(*origin)) {
    return JsonError(403, "origin " + *origin + " is not allowed (kq-serve --allow-origin)");
  }
  std::optional<HttpResponse> refusal;
  if (head.method == "OPTIONS" || (head.method == "GET" && head.path == kScript)) {
    return std::nullopt;
  }
  std::string given;
  const std::string* auth = head.Header("authorization");
  const std::string* query = head.Query("token");
  // "bearer " is 7 characters, matched in any case; a header with nothing after it counts as no
  // token.
  if (auth != nullptr && auth->size() > 7 && AsciiLower(auth->substr(0, 7)) == "bearer ") {
    given = auth->substr(7);
  } else if (query != nullptr && head.method == "GET" && head.path == kEvents) {
    given = *query;
  }
  if (given.empty() || !kq::tools::SameToken(given, token_)) {
    refusal =
        JsonError(401, given.empty() ? "no token (Authorization: Bearer TOKEN)" : "wrong token");
    refusal->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kq-serve\"");
  } else if (const std::string* length = head.Header("content-length");
             length != nullptr &&
             std::strtoull(length->c_str(), nullptr, 10) > kRefusedUnread * max_body_) {
    // A body a little over the limit is read and dropped, so that the client, still sending,
    // gets its answer rather than a reset connection; a far larger one is refused unread.
    refusal = JsonError(413, "the body is over " + std::to_string(max_body_) + " bytes");
  }
  return refusal;
}

void Security::AddCors(const HttpRequest& request, HttpResponse& response) const {
  const std::string* origin = request.Header("origin");
  if (origin == nullptr || !AllowedOrigin(*origin)) return;
  // The origin is echoed as it was sent, not as stored. The answer then differs by origin, and
  // Vary keeps a cache from giving one origin's copy to another.
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Vary", "Origin");
}

HttpResponse Security::Preflight(const HttpRequest& request) const {
  HttpResponse r;
  r.status = 204;
  r.type = "text/plain";
  if (request.Header("origin") != nullptr) {
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
    // In seconds: a browser may reuse this answer for up to ten minutes.
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    // Chrome's private network access: a public page asking for a loopback service.
    const std::string* pna = request.Header("access-control-request-private-network");
    if (pna != nullptr && AsciiLower(*pna) == "true")
      r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return r;
}

}  // namespace kqserve
