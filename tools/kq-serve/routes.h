// The routes of kq-serve's API, /v1/...: devices, jobs, events and the JavaScript client.
#pragma once

#include "tools/common/event_streams.h"
#include "tools/kq-serve/security.h"
#include "tools/kq-serve/service.h"

namespace kqserve {

class Routes {
 public:
  Routes(Service& service, kq::tools::EventStreams& events, const Security& security)
      : service_(service), events_(events), security_(security) {}

  // Answers a request that has passed the security checks.
  HttpResponse Handle(const HttpRequest& request);

 private:
  HttpResponse Route(const HttpRequest& request);
  HttpResponse PostJob(const HttpRequest& request, const std::string& device);
  HttpResponse GetJob(const std::string& id);
  HttpResponse Events();

  Service& service_;
  kq::tools::EventStreams& events_;
  const Security& security_;
};

}  // namespace kqserve
