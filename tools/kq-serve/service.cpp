#include "tools/kq-serve/service.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "include/kq.h"
#include "tools/kq-serve/families.h"

namespace kqserve {
namespace {

using nlohmann::json;

// One line of JSON. Device replies are made UTF-8 where they are read; anything else a device
// could put in is replaced rather than thrown on.
std::string Text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ErrnoText() {
  const int e = WinErrCode();
  return e != 0 ? std::strerror(e) : "the device did not answer";
}

}  // namespace

Service::Service(const Options& options, kq::tools::EventStreams& events)
    : poll_ms_(options.poll_ms),
      test_clock_(options.test_clock),
      events_(events),
      next_id_(std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) {
  for (const DeviceOption& o : options.devices) devices_.push_back(Device{o});
}

Service::~Service() { Stop(); }

void Service::Start() {
  // No other thread runs yet: the library is this one's.
  for (Device& d : devices_) Poll(d);
  next_poll_ = Now() + std::chrono::milliseconds(poll_ms_);  // an interval after these
  thread_ = std::thread([this] { Loop(); });
}

void Service::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.wait(lock, [&] { return !running_; });
    // Jobs still queued never ran: they end failed, and their waiters are let go.
    for (auto& job : queue_) {
      job->state = "failed";
      job->error = "kq-serve stopped before the job ran";
    }
    queue_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (Device& d : devices_) Disconnect(d);
}

void Service::RunFront(std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<Job> job = queue_.front();
  queue_.pop_front();
  job->state = "running";
  running_ = true;
  lock.unlock();
  Run(*job);
  lock.lock();
  running_ = false;
  changed_.notify_all();
}

Service::Clock::time_point Service::Now() const {
  return test_clock_ ? Clock::time_point(std::chrono::milliseconds(test_now_ms_)) : Clock::now();
}

std::int64_t Service::Advance(std::int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  test_now_ms_ += ms;
  changed_.notify_all();
  // Until the loop has looked at the new time and has nothing left to do at it.
  changed_.wait(lock, [&] { return stopping_ || (!running_ && test_seen_ms_ == test_now_ms_); });
  return test_now_ms_;
}

void Service::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (running_) {
      changed_.wait(lock);
    } else if (Now() >= next_poll_) {
      // Between jobs, the devices that no job waits for: a busy printer does not keep the
      // others' status from being heard, and its own comes with each of its jobs.
      std::set<std::string> busy;
      for (const auto& job : queue_) busy.insert(job->device);
      running_ = true;
      lock.unlock();
      for (Device& d : devices_) {
        if (busy.count(d.option.name) == 0) Poll(d);
      }
      lock.lock();
      running_ = false;
      next_poll_ = Now() + std::chrono::milliseconds(poll_ms_);  // from this poll's end
      changed_.notify_all();
    } else if (!queue_.empty() && !queue_.front()->waited) {
      RunFront(lock);
    } else {
      // A waited job at the front is run by its request's thread. The test clock moves only
      // by Advance, which says so.
      if (test_clock_) {
        test_seen_ms_ = test_now_ms_;
        changed_.notify_all();
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, next_poll_);
      }
    }
  }
}

bool Service::Connect(Device& d) {
  if (!UsesPort(d.option.family) || d.open) return true;
  // The library makes a file for a mapped path that is missing, to collect what a printer
  // would get; for the service a missing device is an offline one (a pseudo-terminal's link
  // goes away with its emulator and comes back with it).
  std::string variable;
  PortIndex(d.option.port, &variable);
  const char* device = std::getenv(variable.c_str());
  if (device != nullptr && device[0] == '/' && access(device, F_OK) != 0) {
    connect_error_ = std::string(device) + ": " + std::strerror(errno);
    return false;
  }
  if (KQOpenPort(d.option.index, d.option.settings.c_str()) != 1) {
    connect_error_ = "cannot open " + d.option.port + ": " + ErrnoText();
    return false;
  }
  d.open = true;
  current_port_ = d.option.index;
  return true;
}

void Service::Disconnect(Device& d) {
  if (!d.open) return;
  KQClosePort(d.option.index);
  d.open = false;
}

void Service::Report(Device& d, bool online, const json& status) {
  bool changed = false;
  json event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = d.online != online || d.status != status;
    d.online = online;
    d.status = status;
    if (changed) event = {{"device", d.option.name}, {"online", online}, {"status", status}};
  }
  if (changed) events_.Publish(kq::tools::EventStreams::Format("status", Text(event)));
}

void Service::Poll(Device& d) {
  json last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = d.status;
  }
  if (!Connect(d)) {
    Report(d, false, last);
    return;
  }
  const Status s = QueryStatus(d.option.family, d.option.index);
  if (!s.reached) {
    // No answer: the link is gone or broken. The port is opened afresh at the next poll, which
    // also finds a device that has come back.
    Disconnect(d);
    Report(d, false, last);
    return;
  }
  Report(d, true, s.json);
}

void Service::Run(Job& job) {
  Device* d = Find(job.device);
  json results = json::array();
  int failed_at = -1;
  std::string error;
  json status = json::object();  // {} for a family without a status query
  bool online = true;
  if (!Connect(*d)) {
    failed_at = 0;
    error = connect_error_;
    online = false;
  } else {
    for (std::size_t i = 0; i < job.calls.size(); ++i) {
      Call& call = job.calls[i];
      if (SendsToCurrentPort(call.function->name) && current_port_ != d->option.index) {
        // These send to the library's current port, which only a fresh open moves.
        Disconnect(*d);
        if (!Connect(*d)) {
          failed_at = static_cast<int>(i);
          error = connect_error_;
          online = false;
          break;
        }
      }
      bool ok = false;
      results.push_back(RunCall(call, d->option.index, &ok));
      if (!ok) {
        failed_at = static_cast<int>(i);
        error = std::string(call.function->name) + " failed: " + ErrnoText();
        break;
      }
    }
  }
  const std::string& family = d->option.family;
  if (online && HasStatusQuery(family) && family != "drawer") {
    const Status s = QueryStatus(family, d->option.index);
    status = s.json;
    if (!s.reached) {
      online = false;
      Disconnect(*d);
      if (error.empty()) error = "no status after the job: " + ErrnoText();
    } else if (!s.ready && error.empty()) {
      error = "the printer is not ready after the job";
    }
    Report(*d, online, s.reached ? s.json : status);
  } else if (failed_at >= 0) {
    // Without a status query a failed send is all there is to go by: the port is opened
    // afresh at the next poll.
    Disconnect(*d);
    json last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = d->status;
    }
    Report(*d, false, last);
  }
  json event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.results = std::move(results);
    job.failed_at = failed_at;
    job.status = status;
    job.error = error;
    job.state = error.empty() ? "done" : "failed";
    job.calls.clear();
    event = {{"job", job.id}, {"device", job.device}, {"state", job.state}};
  }
  changed_.notify_all();
  events_.Publish(kq::tools::EventStreams::Format("job", Text(event)));
}

Service::Device* Service::Find(const std::string& name) {
  for (Device& d : devices_) {
    if (d.option.name == name) return &d;
  }
  return nullptr;
}

const Service::Device* Service::Find(const std::string& name) const {
  for (const Device& d : devices_) {
    if (d.option.name == name) return &d;
  }
  return nullptr;
}

json Service::DeviceJson(const Device& d) const {
  return {{"name", d.option.name},
          {"port", d.option.port},
          {"family", d.option.family},
          {"online", d.online},
          {"status", d.status}};
}

json Service::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json list = json::array();
  for (const Device& d : devices_) list.push_back(DeviceJson(d));
  return {{"devices", list}};
}

std::string Service::FamilyOf(const std::string& name) const {
  const Device* d = Find(name);
  return d != nullptr ? d->option.family : "";
}

bool Service::Online(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device* d = Find(name);
  return d != nullptr && d->online;
}

std::shared_ptr<Service::Job> Service::Submit(const std::string& device, std::vector<Call> calls,
                                              bool waited, std::string* refused) {
  auto job = std::make_shared<Job>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      *refused = "kq-serve is stopping";
      return nullptr;
    }
    if (queue_.size() >= kMaxQueuedJobs) {
      *refused = "too many jobs are waiting";
      return nullptr;
    }
    job->id = next_id_++;
    job->device = device;
    job->calls = std::move(calls);
    job->waited = waited;
    queue_.push_back(job);
    jobs_[job->id] = job;
    // The oldest jobs that have ended make room; GET /v1/jobs/N then answers 404 for them.
    for (auto it = jobs_.begin(); jobs_.size() > kKeptJobs && it != jobs_.end();) {
      const std::string& state = it->second->state;
      it = state == "done" || state == "failed" ? jobs_.erase(it) : std::next(it);
    }
  }
  changed_.notify_all();
  return job;
}

void Service::Wait(const std::shared_ptr<Job>& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (job->state != "done" && job->state != "failed") {
    // Once stopping, no job starts: Stop fails the ones still queued.
    if (!running_ && !stopping_ && !queue_.empty() && queue_.front() == job) {
      RunFront(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

std::shared_ptr<Service::Job> Service::FindJob(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

json Service::JobJson(const Job& job) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = {{"job", job.id}, {"device", job.device}, {"state", job.state}};
  if (job.state == "done" || job.state == "failed") {
    out["results"] = job.results;
    if (job.failed_at >= 0) out["failed_at"] = job.failed_at;
    if (!job.status.is_null()) out["status"] = job.status;
    if (!job.error.empty()) out["error"] = job.error;
  }
  return out;
}

std::vector<std::string> Service::CurrentEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Device& d : devices_) {
    const json data = {{"device", d.option.name}, {"online", d.online}, {"status", d.status}};
    out.push_back(kq::tools::EventStreams::Format("status", Text(data)));
  }
  return out;
}

}  // namespace kqserve
