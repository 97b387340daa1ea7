#include "tests/support/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tests/support/tty_speed.h"

namespace kq::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServePollMs = 20;  // how soon a serving thread notices Stop()
constexpr int kReplyStallMs = 2000;

std::string EnvName(int com) { return "KQ_COM" + std::to_string(com); }

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PtyDevice::PtyDevice(int com) : com_(com) {
  if (com < 1 || com > 9) throw std::invalid_argument("PtyDevice: com must be 1..9");
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("PtyDevice: cannot open a pseudo-terminal");
  }
  char name[128] = {};
  if (ptsname_r(master_, name, sizeof name) != 0) {
    throw std::runtime_error("PtyDevice: ptsname_r failed");
  }
  slave_path_ = name;
  slave_hold_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_hold_ < 0) throw std::runtime_error("PtyDevice: cannot open the slave side");

  const std::string env = EnvName(com_);
  if (const char* old = getenv(env.c_str())) {
    had_env_ = true;
    old_env_ = old;
  }
  setenv(env.c_str(), slave_path_.c_str(), 1);
}

PtyDevice::~PtyDevice() {
  Stop();
  if (master_ >= 0) close(master_);
  if (slave_hold_ >= 0) close(slave_hold_);
  const std::string env = EnvName(com_);
  if (had_env_) {
    setenv(env.c_str(), old_env_.c_str(), 1);
  } else {
    unsetenv(env.c_str());
  }
}

void PtyDevice::Serve(std::function<void(PtyDevice&, const Bytes& chunk)> on_bytes) {
  Stop();
  if (master_ < 0) return;
  running_ = true;
  thread_ = std::thread([this, cb = std::move(on_bytes)]() mutable { Run(std::move(cb)); });
}

void PtyDevice::Run(std::function<void(PtyDevice&, const Bytes& chunk)> on_bytes) {
  std::uint8_t buffer[4096];
  while (running_) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, kServePollMs) <= 0) continue;
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // EAGAIN after a spurious wake-up, or EIO while no slave descriptor is open: try again
      // later rather than spin.
      if (n < 0 && errno != EAGAIN && errno != EINTR) usleep(1000);
      continue;
    }
    Bytes chunk(buffer, buffer + n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.insert(received_.end(), chunk.begin(), chunk.end());
    }
    arrived_.notify_all();
    if (on_bytes) on_bytes(*this, chunk);
  }
}

void PtyDevice::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void PtyDevice::Reply(const Bytes& bytes) {
  std::size_t done = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(kReplyStallMs);
  while (done < bytes.size() && master_ >= 0) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      deadline = Clock::now() + std::chrono::milliseconds(kReplyStallMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    int left = MsLeft(deadline);
    if (left == 0) return;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, left);
  }
}

Bytes PtyDevice::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void PtyDevice::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

Bytes PtyDevice::WaitFor(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return received_.size() >= n; });
  return received_;
}

Bytes PtyDevice::ReadMaster(std::size_t n, int timeout_ms) {
  Bytes out;
  if (master_ < 0) return out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint8_t buffer[4096];
  while (out.size() < n) {
    ssize_t got = read(master_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got > 0) {
      out.insert(out.end(), buffer, buffer + got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    int left = MsLeft(deadline);
    if (left == 0) break;
    if (got < 0 && errno != EAGAIN) {
      usleep(1000);  // no slave open right now
      continue;
    }
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, left);
  }
  return out;
}

termios PtyDevice::LineSettings() const {
  termios t{};
  if (master_ >= 0) tcgetattr(master_, &t);
  return t;
}

std::uint32_t PtyDevice::Baud() const { return master_ >= 0 ? TtyOutputSpeed(master_) : 0; }

void PtyDevice::CloseMaster() {
  Stop();
  if (master_ >= 0) close(master_);
  if (slave_hold_ >= 0) close(slave_hold_);
  master_ = -1;
  slave_hold_ = -1;
}

}  // namespace kq::test
