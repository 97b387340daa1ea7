#include "tools/kq-demo/view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "include/kq.h"
#include "tools/common/html.h"
#include "tools/common/json.h"
#include "tools/common/signal_pipe.h"
#include "tools/common/view_server.h"
#include "tools/kq-demo/say.h"

namespace kqdemo {
namespace {

using kq::tools::HtmlEscape;
using kq::tools::Json;
using kq::tools::JsonText;
using kq::tools::ViewServer;

// How often the drawer's state is read from its driver.
constexpr int kDrawerPollMs = 250;

const char kPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kq-demo: the till</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/demo.css">
<script src="/demo.js" defer></script>
</head>
<body>
<header><h1>kq-demo: one sale through libKQ</h1>
<p>cash drawer: <strong id="drawer-state">closed</strong></p></header>
<main>
{{FRAMES}}
</main>
</body>
</html>
)";

const char kScript[] = R"(
'use strict';
const events = new EventSource('/api/events');
events.onmessage = (e) => {
  const s = JSON.parse(e.data);
  document.getElementById('drawer-state').textContent = s.drawer;
};
)";

const char kStyle[] = R"(
body { font: 15px/1.4 system-ui, sans-serif; margin: 0; background: #d9d6cf; }
header { display: flex; align-items: baseline; gap: 2em; padding: 0.4em 1em; background: #2b3036; color: #f4f4f4; }
header h1 { font-size: 1.2em; margin: 0; }
header p { margin: 0; }
main { display: grid; grid-template-columns: 1fr 1fr; gap: 0.6em; padding: 0.6em; }
figure { margin: 0; background: #fff; border-radius: 4px; box-shadow: 0 1px 3px rgba(0,0,0,0.3); }
figcaption { padding: 0.2em 0.6em; font-weight: bold; }
iframe { width: 100%; height: 360px; border: 0; }
figure.printer { grid-row: span 2; }
figure.printer iframe { height: 740px; }
)";

const char kIcon[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<rect x="1" y="5" width="14" height="9" fill="#fff" stroke="#333"/>
<rect x="3" y="2" width="10" height="4" fill="#5fd" stroke="#333"/>
</svg>
)";

}  // namespace

bool DemoView::Start(const std::string& port, std::string& error) {
  page_ = kPage;
  page_.replace(page_.find("{{FRAMES}}"), 10, "<p>The sale is running.</p>");
  state_ = JsonText(Json{{"drawer", "closed"}});
  server_.Get("/", [this](const std::string&) {
    ViewServer::Response r;
    r.type = "text/html; charset=utf-8";
    std::lock_guard<std::mutex> lock(mutex_);
    r.body = page_;
    r.headers.push_back({"Content-Security-Policy", "default-src 'self'; frame-src" +
                                                        (sources_.empty() ? " 'none'" : sources_) +
                                                        "; object-src 'none'"});
    return r;
  });
  auto asset = [](const char* type, const char* text) {
    return [type, text](const std::string&) {
      ViewServer::Response r;
      r.type = type;
      r.body = text;
      return r;
    };
  };
  server_.Get("/demo.js", asset("text/javascript; charset=utf-8", kScript));
  server_.Get("/demo.css", asset("text/css; charset=utf-8", kStyle));
  server_.Get("/favicon.svg", asset("image/svg+xml", kIcon));
  server_.Get("/favicon.ico", asset("image/svg+xml", kIcon));
  server_.Get("/api/state", [this](const std::string&) {
    ViewServer::Response r;
    r.type = "application/json";
    std::lock_guard<std::mutex> lock(mutex_);
    r.body = state_;
    return r;
  });
  server_.Events("/api/events");
  return server_.Start("127.0.0.1:" + port, error);
}

std::string DemoView::origin() const {
  const std::string url = server_.url();
  return url.substr(0, url.size() - 1);
}

int DemoView::Serve(const Devices& devices) {
  struct Part {
    const char* device;
    const char* title;
  };
  static constexpr Part kParts[] = {
      {"vfd", "COM1 VFD display"}, {"kq71", "COM2 KQ71 printer"}, {"d304", "COM3 D304 sign"}};
  std::string frames;
  std::string sources;
  for (const Part& part : kParts) {
    const std::string url = devices.ViewOf(part.device);
    const std::string kind = std::string(part.device) == "kq71" ? "printer" : part.device;
    frames += "<figure class=\"" + HtmlEscape(kind) + "\"><figcaption>" + HtmlEscape(part.title) +
              "</figcaption>";
    if (url.empty()) {
      frames += "<p>not emulated</p></figure>\n";
      continue;
    }
    frames += "<iframe id=\"" + HtmlEscape(part.device) + "\" title=\"" + HtmlEscape(part.title) +
              "\" src=\"" + HtmlEscape(url) + "\"></iframe></figure>\n";
    sources += " " + url;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = kPage;
    page_.replace(page_.find("{{FRAMES}}"), 10, frames);
    sources_ = sources;
  }

  if (!kqtools::WatchStopSignals()) return 1;
  Say("kq-demo: view on %s\n", server_.url().c_str());
  std::string shown;
  while (true) {
    // The drawer driver is asked, as the till would ask it.
    const int drawer = NxdfDrwStatus();
    const std::string now = JsonText(Json{{"drawer", drawer == 1   ? "open"
                                                     : drawer == 2 ? "closed"
                                                                   : "unknown"}});
    if (now != shown) {
      shown = now;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = now;
      }
      server_.Publish(now);
    }
    pollfd p{kqtools::StopSignalFd(), POLLIN, 0};
    if (poll(&p, 1, kDrawerPollMs) > 0) break;
  }
  server_.Stop();
  NxdfDrwEnd();
  kqtools::CloseStopSignals();
  return 0;
}

}  // namespace kqdemo
