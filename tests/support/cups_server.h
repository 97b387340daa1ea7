// A private CUPS print server for the tests of print queues as ports: Debian's cupsd with its
// own configuration, spool, state, cache, temporary and log folders in a temporary folder,
// listening on a loopback port and a domain socket and ended with the object. Its filters and
// backends are the system's (/usr/lib/cups, /usr/share/cups); nothing of the system's own server is
// read or touched. Root or not, it runs as whoever runs the test.
//
// Beside it, a job sink: a raw TCP listener standing for a network printer (socket://), which
// keeps what each connection brought as one job, as the socket backend sends one job per
// connection.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace kq::test {

class CupsServer {
 public:
  // `extra_config` goes at the end of cupsd.conf ("Timeout 3\n").
  explicit CupsServer(const std::string& extra_config = "");
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // Whether the server answers on its port; Log() tells why not.
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", what CUPS_SERVER and the -h option of the CUPS commands take.
  std::string Address() const;
  // Its domain socket, as the local server of a machine listens on one.
  std::string SocketPath() const;
  // The server's error log.
  std::string Log() const;

  // Runs a CUPS command (lpadmin, cupsenable, lpstat...) against this server; its exit status,
  // its standard output in `*output` when given.
  int Command(std::vector<std::string> args, std::string* output = nullptr) const;
  // A raw queue, enabled and accepting, sending its jobs to `device_uri`.
  bool AddRawQueue(const std::string& queue, const std::string& device_uri) const;
  // The jobs of the queue not yet completed, cancelled or aborted (`lpstat -o`), one a line.
  std::string ActiveJobs(const std::string& queue) const;
  // Waits until the queue has no active job.
  bool WaitIdle(const std::string& queue, int timeout_ms = 10000) const;
  // Stops the server (SIGSTOP) or lets it go on (SIGCONT): a server that has hung.
  void Pause() const;
  void Resume() const;
  // Whether the server is stopped now.
  bool Stopped() const;

 private:
  struct Folder {
    Folder();
    ~Folder();
    std::string path;
  };
  Folder dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

class JobSink {
 public:
  JobSink();
  ~JobSink();
  JobSink(const JobSink&) = delete;
  JobSink& operator=(const JobSink&) = delete;

  // "socket://127.0.0.1:PORT"
  std::string DeviceUri() const;
  std::uint16_t port() const { return listener_.port(); }
  // Every job so far, once at least n have come or timeout_ms passed.
  std::vector<Bytes> Jobs(std::size_t n = 0, int timeout_ms = 10000);
  // How many jobs came, once at least n have come or timeout_ms passed.
  std::size_t Count(std::size_t n, int timeout_ms = 10000);

 private:
  void Serve();

  LoopbackListener listener_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kq::test
