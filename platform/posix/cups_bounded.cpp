// Requests of the print queue ports on a thread of their own, waited for until their deadline
// (see cups_session.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/posix/cups_session.h"
#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

// How often the waiting thread looks again once it has cut: libcups may have made a new
// connection of its own in the meantime (a reconnect), which is cut in its turn.
constexpr int kRecutMs = 50;
// How long a request waits for the worker to finish the request before it.
constexpr int kBusyWaitMs = 20;

// A password prompt would print on the terminal or hang a till: a server that asks for one
// refuses the request instead.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

unsigned long InodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Puts a closed socket in place of the connection in use (under the run's lock): libcups's next
// read there sees the end of the stream, its next write EPIPE.
void Cut(RequestRun& run) {
  run.timed_out = true;
  if (run.in_use == nullptr) return;
  const int fd = Cups().GetFd(run.in_use);
  if (fd < 0 || (run.cut_inode != 0 && InodeOf(fd) == run.cut_inode)) return;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    shutdown(fd, SHUT_RDWR);  // the next best: the server stops hearing from us
    return;
  }
  close(pair[1]);
  if (dup3(pair[0], fd, O_CLOEXEC) == fd) run.cut_inode = InodeOf(fd);
  close(pair[0]);
}

// The thread the requests run on, kept from one request to the next: a thread made for each
// request would wait for the scheduler on a busy machine, a few milliseconds every send. A
// process has one (a child after fork makes its own); a request that finds it busy with another
// thread's request gets a thread of its own.
class Worker {
 public:
  // Starts `job` on the worker; false when the worker stays busy (another thread's request)
  // for longer than the moment it takes to finish the one before.
  bool Start(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!idle_.wait_for(lock, std::chrono::milliseconds(kBusyWaitMs), [this] { return !busy_; }))
      return false;
    busy_ = true;
    job_ = std::move(job);
    wake_.notify_one();
    return true;
  }
  // The worker of this process, made at the first request (of whichever thread comes first).
  static Worker& Get() {
    static std::mutex made;
    static Worker* worker = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(made);
    if (worker == nullptr || owner != getpid()) {
      worker = new Worker;  // a child's copy of its parent's worker has no thread: left as it is
      owner = getpid();
      std::thread(&Worker::Serve, worker).detach();
    }
    return *worker;
  }

 private:
  void Serve() {
    Cups().SetPasswordCallback(NoPassword, nullptr);  // this thread's own callback
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return static_cast<bool>(job_); });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::function<void()> job_;
  bool busy_ = false;
};

}  // namespace

bool RunBounded(CupsPort& p, Deadline deadline, const std::function<bool()>& request) {
  RequestRun run;
  run.deadline_ms = deadline.at_ms();
  p.run = &run;
  bool result = false;
  std::uint32_t error = 0;
  const auto job = [&] {
    result = request();
    error = GetLastError();
    std::lock_guard<std::mutex> lock(run.mutex);
    run.done = true;
    run.ended.notify_all();
  };
  try {
    std::thread own;
    if (!Worker::Get().Start(job)) {
      own = std::thread([&] {
        Cups().SetPasswordCallback(NoPassword, nullptr);
        job();
      });
    }
    {
      std::unique_lock<std::mutex> lock(run.mutex);
      while (!run.done) {
        const Deadline now_due = Deadline::At(run.deadline_ms);
        if (!now_due.Passed()) {
          run.ended.wait_for(lock, std::chrono::milliseconds(now_due.RemainingMs()));
          continue;
        }
        Cut(run);
        run.ended.wait_for(lock, std::chrono::milliseconds(kRecutMs));
      }
    }
    if (own.joinable()) own.join();
    // A connection cut at the deadline is of no more use.
    if (run.cut_inode != 0) {
      for (http_t** http : {&p.http, &p.side}) {
        if (*http != nullptr && InodeOf(Cups().GetFd(*http)) == run.cut_inode) Drop(p, http);
      }
    }
  } catch (const std::system_error&) {
    error = EAGAIN;  // no thread to run it on
    result = false;
  }
  p.run = nullptr;
  if (!result) SetLastError(static_cast<int>(error));
  return result;
}

http_t* Use(CupsPort& p, http_t* http) {
  if (p.run != nullptr) {
    std::lock_guard<std::mutex> lock(p.run->mutex);
    p.run->in_use = http;
  }
  return http;
}

void Extend(CupsPort& p, Deadline deadline) {
  if (p.run != nullptr && !p.run->timed_out) p.run->deadline_ms = deadline.at_ms();
}

bool TimedOut(const CupsPort& p) { return p.run != nullptr && p.run->timed_out; }

void Drop(CupsPort& p, http_t** http) {
  if (*http == nullptr) return;
  if (p.run != nullptr) {
    std::lock_guard<std::mutex> lock(p.run->mutex);
    if (p.run->in_use == *http) p.run->in_use = nullptr;
  }
  Untried(p, *http, true);
  Cups().Close(*http);
  *http = nullptr;
}

}  // namespace kq::platform::posix
