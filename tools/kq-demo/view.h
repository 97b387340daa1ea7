// kq-demo --view: one page with every device of the sale, live, until Ctrl-C or SIGTERM.
#pragma once

#include <mutex>
#include <string>

#include "tools/common/view_server.h"

#include "tools/kq-demo/devices.h"

namespace kqdemo {

// The page on 127.0.0.1:PORT. It listens from Start on, before the emulators start, so that
// they can be told its origin: their pages may be framed by it and by no other.
class DemoView {
 public:
  // `port` 0 picks a free one.
  bool Start(const std::string& port, std::string& error);
  // "http://127.0.0.1:PORT".
  std::string origin() const;
  // Shows the devices, prints the page's address and serves it until Ctrl-C or SIGTERM;
  // returns the exit code.
  int Serve(const Devices& devices);

 private:
  kq::tools::ViewServer server_;
  mutable std::mutex mutex_;
  std::string page_;     // before Serve: a page that says the sale is running
  std::string sources_;  // the devices' pages, for the page's frame-src
  std::string state_;
};

}  // namespace kqdemo
