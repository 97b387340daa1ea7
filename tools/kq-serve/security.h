// What every request to kq-serve must pass before its body is read: the Host must be the
// service's own (DNS rebinding), an Origin must be one of --allow-origin, and the token must
// come with it (Authorization: Bearer; ?token= on /v1/events alone, which EventSource cannot send
// headers to). GET /v1/kq.js and CORS preflights come without the token, as browsers send them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/http_server.h"

namespace kqserve {

using kq::tools::HttpRequest;
using kq::tools::HttpResponse;

class Security {
 public:
  Security(std::string token, std::vector<std::string> origins, std::size_t max_body);

  // The refusal for a request's head, or nothing when it may go on.
  std::optional<HttpResponse> Check(const HttpRequest& head) const;
  // Adds the CORS headers for the request's Origin, when it is an allowed one, to any answer.
  void AddCors(const HttpRequest& request, HttpResponse& response) const;
  // The answer to an OPTIONS preflight from an allowed origin (AddCors adds its origin).
  HttpResponse Preflight(const HttpRequest& request) const;

 private:
  bool AllowedOrigin(const std::string& origin) const;

  std::string token_;
  std::vector<std::string> origins_;
  std::size_t max_body_;
};

// {"error": message} with its status.
HttpResponse JsonError(int status, const std::string& message);

}  // namespace kqserve
