// kqemu DEVICE [--link PATH] [--out DIR] [--fault NAME]... [--control PATH] [--rfc2217 PORT]
//              [--tcp [HOST:]PORT] [--ir-speed BAUD] [--record PATH] [--reply-gap MS]
//              [--http [HOST:]PORT] [--frame-origin ORIGIN]
//
// Emulates one device on a pseudo-terminal (or as an RFC 2217 server on 127.0.0.1:PORT, or on a
// raw TCP port as a network printer) until SIGTERM, SIGINT or the control command `quit`, then
// writes its last output and exits 0. This file reads the options and starts the parts: the
// device model (devices/), the line (links/), the live page (view/) and the loop (emulator.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/common/rfc2217_server.h"
#include "tools/common/signal_pipe.h"
#include "tools/common/version.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/emulator.h"
#include "tools/kqemu/links/control_socket.h"
#include "tools/kqemu/links/pty.h"
#include "tools/kqemu/links/tcp_listener.h"
#include "tools/kqemu/links/wire.h"
#include "tools/kqemu/options.h"
#include "tools/kqemu/view/view.h"

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kqemu")) return 0;
  kqemu::Options options;
  const int bad = kqemu::ParseArgs(argc, argv, options);
  if (bad >= 0) return bad;

  kqemu::Log log(options.device);
  kqemu::DeviceOptions device_options;
  device_options.log = &log;
  device_options.ir_speed = options.ir_speed;
  device_options.width = options.width;
  device_options.drawer_close_after = options.drawer_close_after;
  std::unique_ptr<kqemu::Device> device = kqemu::MakeDevice(options.device, device_options);
  if (!device) return kqemu::Usage(("unknown device " + options.device).c_str());

  if (mkdir(options.out.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "kqemu: cannot make %s: %s\n", options.out.c_str(), std::strerror(errno));
    return 1;
  }
  if (options.width != 0 && options.device != "escpos")
    return kqemu::Usage("--width is for escpos");
  if ((options.rfc2217_port >= 0 || options.tcp_port >= 0) && !options.link.empty())
    return kqemu::Usage("--link needs a pty");
  if (options.rfc2217_port >= 0 && options.tcp_port >= 0)
    return kqemu::Usage("--rfc2217 and --tcp: one transport only");

  if (!kqtools::WatchStopSignals()) return 1;
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<kq::tools::Rfc2217Server> server;
  kqemu::TcpListener tcp;
  std::unique_ptr<kqemu::Wire> wire;
  std::string where;
  int master = -1, slave = -1;
  if (options.rfc2217_port >= 0) {
    kq::tools::Rfc2217Server::Options server_options;
    server_options.port = static_cast<std::uint16_t>(options.rfc2217_port);
    server = std::make_unique<kq::tools::Rfc2217Server>(server_options);
    wire = std::make_unique<kqemu::Rfc2217Wire>(*server);
    wire->ShowFaults(kqemu::Faults{});  // the lines are set before a client can ask for them
    if (!server->Start()) {
      std::fprintf(stderr, "kqemu: cannot listen on 127.0.0.1:%ld: %s\n", options.rfc2217_port,
                   std::strerror(errno));
      return 1;
    }
    where = "rfc2217://127.0.0.1:" + std::to_string(server->port());
  } else if (options.tcp_port >= 0) {
    std::string error;
    if (!tcp.Start(options.tcp_host, options.tcp_port, error)) {
      std::fprintf(stderr, "kqemu: cannot listen on %s:%ld: %s\n", options.tcp_host.c_str(),
                   options.tcp_port, error.c_str());
      return 1;
    }
    wire = std::make_unique<kqemu::TcpWire>(tcp);
    where = tcp.Address();
  } else {
    std::string error;
    if (!kqemu::OpenPty(master, slave, where, error)) {
      std::fprintf(stderr, "kqemu: %s\n", error.c_str());
      return 1;
    }
    wire = std::make_unique<kqemu::PtyWire>(master, slave);
    if (!options.link.empty() && !kqemu::MakeLink(options.link, where)) return 1;
  }

  int record = -1;
  if (!options.record.empty()) {
    record =
        open(options.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) {
      std::fprintf(stderr, "kqemu: cannot write %s: %s\n", options.record.c_str(),
                   std::strerror(errno));
      if (!options.link.empty()) kqemu::RemoveLink(options.link, where);
      return 1;
    }
  }

  int control = -1;
  kqemu::ControlSocketId control_id;
  if (!options.control.empty()) {
    control = kqemu::OpenControl(options.control, &control_id);
    if (control < 0) {
      if (!options.link.empty()) kqemu::RemoveLink(options.link, where);
      return 1;
    }
  }

  // The emulator is made first: the page shows the device's state from its first request on.
  kqemu::Emulator emulator(options, std::move(device));
  std::unique_ptr<kqemu::LiveView> view;
  if (!options.http.empty()) {
    view = std::make_unique<kqemu::LiveView>(options.device, options.out);
    emulator.Show(view.get(), &log);
    std::string error;
    if (!options.frame_origin.empty() && !view->AllowFraming(options.frame_origin)) {
      error = "bad --frame-origin " + options.frame_origin + " (want http://HOST[:PORT])";
    }
    if (!error.empty() || !view->Start(options.http, error)) {
      std::fprintf(stderr, "kqemu: --http: %s\n", error.c_str());
      kqemu::CloseControl(control, options.control, control_id);
      if (!options.link.empty()) kqemu::RemoveLink(options.link, where);
      return 1;
    }
  } else {
    emulator.Show(nullptr, &log);
  }

  std::printf("kqemu: %s on %s\n", options.device.c_str(), where.c_str());
  if (view) std::printf("kqemu: view on %s\n", view->url().c_str());
  std::fflush(stdout);

  const int rc = emulator.Run(*wire, control, record);
  if (view) view->Stop();
  if (record >= 0) close(record);

  kqemu::CloseControl(control, options.control, control_id);
  if (server) server->Stop();
  wire.reset();
  if (!options.link.empty()) kqemu::RemoveLink(options.link, where);
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  return rc;
}
