#include "tools/kqemu/emulator.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/signal_pipe.h"
#include "tools/kqemu/links/control_socket.h"

namespace kqemu {
namespace {

// How long the line must be quiet before the device's Idle hook runs.
constexpr auto kQuietTime = std::chrono::milliseconds(30);

struct ControlClient {
  int fd;
  std::string pending;
};

}  // namespace

void Emulator::Drain(Wire& wire, int record) {
  // A pty hands written bytes to its other side a moment later, so an empty read alone does not
  // mean that everything has arrived.
  constexpr int kQuietMs = 30;
  constexpr auto kMaxDrain = std::chrono::seconds(2);
  const bool reading = wire.ReadsWithCtsOff() || !faults_.Has(Fault::kCtsOff);
  if (!reading) return;
  const Clock::time_point give_up = Clock::now() + kMaxDrain;
  std::uint8_t buf[4096];
  while (Clock::now() < give_up) {
    pollfd p{wire.fd(), POLLIN, 0};
    if (poll(&p, 1, kQuietMs) <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t n = wire.Read(buf, sizeof buf);
    if (n <= 0) break;
    if (record >= 0) (void)!write(record, buf, static_cast<std::size_t>(n));
    Feed(buf, static_cast<std::size_t>(n));
    last_input_ = Clock::now();
    idle_pending_ = true;
  }
  Send(wire);
}

void Emulator::Send(Wire& wire) {
  if (options_.reply_gap_ms <= 0 || outgoing_.empty()) {
    wire.Write(outgoing_);
    return;
  }
  const Clock::time_point now = Clock::now();
  if (now < next_byte_) return;
  std::vector<std::uint8_t> one(outgoing_.begin(), outgoing_.begin() + 1);
  wire.Write(one);
  if (!one.empty()) return;  // the line is full: tried again when it has room
  outgoing_.erase(outgoing_.begin());
  next_byte_ = now + std::chrono::milliseconds(options_.reply_gap_ms);
}

int Emulator::UntilNextByte() const {
  if (options_.reply_gap_ms <= 0 || outgoing_.empty()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(next_byte_ - Clock::now()).count();
  return static_cast<int>(std::max<long>(0, left));
}

void Emulator::Feed(const std::uint8_t* data, std::size_t size) {
  if (wire_ != nullptr && wire_->TakeNewClient()) device_->NewConnection();
  reply_.clear();
  device_->Receive(data, size, faults_, reply_);
  // A silent device answers nothing: whatever it would have said is dropped at the wire.
  if (!faults_.Has(Fault::kSilent)) {
    outgoing_.insert(outgoing_.end(), reply_.begin(), reply_.end());
  }
}

std::string Emulator::Command(const std::string& line) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", pos);
    if (start == std::string::npos) break;
    const std::size_t end = line.find_first_of(" \t\r", start);
    words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    pos = end == std::string::npos ? line.size() : end;
  }
  if (words.empty()) return "error: empty command\n";
  if (words[0] == "quit" && words.size() == 1) {
    quit_ = true;
    return "ok\n";
  }
  if (words[0] == "snapshot" && words.size() == 1) {
    if (wire_ != nullptr) Drain(*wire_, record_);
    WriteOutput(true);
    return "ok\n";
  }
  if (words[0] == "fault" && words.size() == 3 && (words[2] == "on" || words[2] == "off")) {
    Fault fault;
    if (!FaultFromName(words[1], fault)) return "error: unknown fault " + words[1] + "\n";
    faults_.Set(fault, words[2] == "on");
    return "ok\n";
  }
  return "error: commands are fault NAME on|off, snapshot, quit\n";
}

int Emulator::Run(Wire& wire, int control, int record) {
  std::vector<ControlClient> clients;
  wire_ = &wire;
  record_ = record;
  unsigned speed = 0;
  std::uint8_t buf[4096];
  while (!quit_) {
    wire.ShowFaults(faults_);
    // Tell the device the line speed the host set; asked again just before each read, since the
    // host may change it while the loop waits, and the bytes that woke it came at the new one.
    auto follow_speed = [&] {
      const unsigned now = wire.Baud();
      if (now != 0 && now != speed) {
        speed = now;
        device_->LineSpeed(speed);
      }
    };
    follow_speed();
    std::vector<pollfd> fds;
    const bool reading = wire.ReadsWithCtsOff() || !faults_.Has(Fault::kCtsOff);
    // A paced byte that is not yet due is waited for by the poll timeout, not by POLLOUT.
    const int until_next_byte = UntilNextByte();
    const bool send_now = wire.Blocked(outgoing_) && until_next_byte <= 0;
    fds.push_back(
        {wire.fd(), static_cast<short>((reading ? POLLIN : 0) | (send_now ? POLLOUT : 0)), 0});
    fds.push_back({kqtools::StopSignalFd(), POLLIN, 0});
    if (control >= 0) fds.push_back({control, POLLIN, 0});
    for (const ControlClient& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const std::size_t view_index = fds.size();
    if (view_ != nullptr) fds.push_back({view_->wake_fd(), POLLIN, 0});
    int timeout = 200;
    if (idle_pending_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_input_ + kQuietTime - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    if (until_next_byte >= 0) timeout = std::min(timeout, until_next_byte);
    if (view_due_ >= 0) timeout = std::min(timeout, view_due_);
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "kqemu: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {  // SIGTERM or SIGINT
      Drain(wire, record);
      break;
    }
    bool changed = false;
    // Fault changes from the page come before the line's bytes read in the same round.
    if (view_ != nullptr && (fds[view_index].revents & POLLIN)) view_->TakeRequests(faults_);
    // A TCP client that hung up may show only POLLHUP or POLLERR; Read closes it.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      follow_speed();
      const ssize_t n = wire.Read(buf, sizeof buf);
      if (n > 0) {
        // Recorded before the device answers, so that a host holding the answer finds its
        // request in the record.
        if (record >= 0) (void)!write(record, buf, static_cast<std::size_t>(n));
        Feed(buf, static_cast<std::size_t>(n));
        last_input_ = Clock::now();
        idle_pending_ = true;
        changed = true;
      }
    }
    if (idle_pending_ && Clock::now() >= last_input_ + kQuietTime) {
      idle_pending_ = false;
      reply_.clear();
      device_->Idle(faults_, reply_);
      if (!faults_.Has(Fault::kSilent))
        outgoing_.insert(outgoing_.end(), reply_.begin(), reply_.end());
      changed = true;
    }
    reply_.clear();
    device_->Tick(faults_, reply_);
    if (!faults_.Has(Fault::kSilent))
      outgoing_.insert(outgoing_.end(), reply_.begin(), reply_.end());
    Send(wire);
    if (changed && device_->Changed()) WriteOutput(false);
    if (view_ != nullptr) view_due_ = view_->Update(*device_, faults_, *log_, changed);

    std::size_t index = control >= 0 ? 3 : 2;
    if (control >= 0 && (fds[2].revents & POLLIN)) {
      const int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && PeerAllowed(fd)) {
        clients.push_back({fd, {}});
      } else if (fd >= 0) {
        close(fd);
      }
    }
    for (std::size_t i = 0; i < clients.size() && index < view_index; ++index) {
      ControlClient& c = clients[i];
      bool gone = false;
      if (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) {
        char text[512];
        const ssize_t n = read(c.fd, text, sizeof text);
        if (n <= 0) {
          gone = true;
        } else {
          c.pending.append(text, static_cast<std::size_t>(n));
          std::size_t eol;
          while ((eol = c.pending.find('\n')) != std::string::npos) {
            const std::string answer = Command(c.pending.substr(0, eol));
            c.pending.erase(0, eol + 1);
            if (!answer.empty()) (void)!write(c.fd, answer.data(), answer.size());
          }
          if (c.pending.size() > 4096) gone = true;  // not a line-based client
        }
      }
      if (gone) {
        close(c.fd);
        clients.erase(clients.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (const ControlClient& c : clients) close(c.fd);
  wire.Write(outgoing_);
  WriteOutput(true);
  return 0;
}

}  // namespace kqemu
