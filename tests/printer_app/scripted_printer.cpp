/*
 * Plays a receipt printer over loopback TCP: the constructor opens a listener and starts one
 * thread, which accepts connections in turn, appends what it reads to a shared record and answers
 * status requests from it. The record outlives each connection, so a scripted trigger seen in one
 * job still holds in later ones. The test's thread reads the same record, under the lock.
 */
#include "tests/printer_app/scripted_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kqapp_test {
namespace {

// The KQ71's status request and its status byte, as the printer's manual gives them.
constexpr char kStatusRequest[] = "\x1b\x76";
constexpr char kAllClear = 0x00, kPaperOut = 0x04;
// ESC/POS real-time status: DLE EOT n, each answer with its fixed bits (0x12) set; paper out is
// the paper sensor's end bits (n = 4) and the stop it caused (n = 2).
constexpr char kRealTimeRequest[] = "\x10\x04";
// 0x32 is the fixed 0x12 with 0x20 added; 0x72 is 0x12 with 0x60 added.
constexpr char kEscposClear = 0x12, kEscposPaperStop = 0x32, kEscposPaperEnd = 0x72;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// The smallest receive buffer the kernel gives: the app's writes soon wait once nothing is read.
constexpr int kReceiveBuffer = 1024;

}  // namespace

ScriptedPrinter::ScriptedPrinter(Script script) : script_(std::move(script)) {
  if (pipe(stop_) != 0) return;
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // Set before listen() so that accepted connections inherit the small buffer.
  setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the kernel picks a free one and getsockname() tells which. On
  // failure port_ stays 0 and no thread starts.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPrinter::~ScriptedPrinter() {
  // Nobody reads this byte, so the pipe stays readable and ends both the connection loop and the
  // accept loop.
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  // Join before closing: the thread still polls these descriptors.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

std::string ScriptedPrinter::Uri() const {
  return port_ == 0 ? "" : "tcp://127.0.0.1:" + std::to_string(port_);
}

std::string ScriptedPrinter::Received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

bool ScriptedPrinter::Seen(const std::string& text) const {
  // find("") would match at once; an unset trigger must never fire.
  if (text.empty()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return received_.find(text) != std::string::npos;
}

void ScriptedPrinter::Serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

std::string ScriptedPrinter::Answer(const std::string& received) const {
  const bool out = Seen(script_.paper_out_after);
  if (!script_.escpos) {
    if (!EndsWith(received, kStatusRequest)) return "";
    return std::string(1, out ? kPaperOut : kAllClear);
  }
  // For 10 04 02, the first two bytes match the request and the last, 2, picks the case below.
  if (received.size() < 3 || !EndsWith(received.substr(0, received.size() - 1), kRealTimeRequest))
    return "";
  switch (received.back()) {
    case 1:
      return std::string(1, kEscposClear);
    case 2:
      return std::string(1, out ? kEscposPaperStop : kEscposClear);
    case 4:
      return std::string(1, out ? kEscposPaperEnd : kEscposClear);
    default:
      return "";
  }
}

void ScriptedPrinter::ServeConnection(int fd) {
  for (;;) {
    const bool jammed = Seen(script_.stop_reading_at);
    // While jammed, POLLIN is not asked for, or the unread bytes would wake poll() endlessly.
    pollfd p[2] = {{fd, static_cast<short>(jammed ? 0 : POLLIN), 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & (POLLHUP | POLLERR)) != 0 && jammed) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    char c;
    // One byte at a time, so a request is answered right at its last byte and a jam begins exactly
    // behind its trigger.
    if (read(fd, &c, 1) != 1) return;
    std::string received;
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_ += c;
      received = received_.substr(received_.size() - std::min<std::size_t>(received_.size(), 3));
    }
    // Called with the lock released, since Seen() takes the same non-recursive mutex.
    std::string answer = Answer(received);
    if (answer.empty()) continue;
    answer += script_.after_each_answer;
    (void)!write(fd, answer.data(), answer.size());
  }
}

}  // namespace kqapp_test
