// The devices and their jobs. One thread at a time makes library calls: jobs run one after
// another in the order they came (so a job's bytes are never mixed with another's), and between
// jobs each device that no job waits for is asked for its status every poll interval. A job
// whose request waits for it is run by that request's own thread when its turn comes, which
// saves two thread switches a job; the service's thread runs the others (?wait=0) and the polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/event_streams.h"
#include "tools/kq-serve/calls.h"
#include "tools/kq-serve/options.h"

namespace kqserve {

class Service {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxQueuedJobs = 1024;
  static constexpr std::size_t kKeptJobs = 4096;

  struct Job {
    std::int64_t id = 0;
    std::string device;
    std::vector<Call> calls;
    bool waited = false;  // its request's thread runs it
    // Set by the thread that runs it, read under the service's lock.
    std::string state = "queued";
    nlohmann::json results = nlohmann::json::array();
    int failed_at = -1;
    nlohmann::json status;
    std::string error;
  };

  Service(const Options& options, kq::tools::EventStreams& events);
  ~Service();

  // Opens the ports and asks every device for its status once, then runs the library's thread.
  void Start();
  void Stop();

  // {"devices":[...]}
  nlohmann::json Devices() const;
  // The device's family, or "" when there is no such device.
  std::string FamilyOf(const std::string& name) const;
  bool Online(const std::string& name) const;
  // Queues a job of checked calls; nullptr, with the reason in `refused`, when the queue is full
  // or the service is stopping. A `waited` job must then be given to Wait, which runs it.
  std::shared_ptr<Job> Submit(const std::string& device, std::vector<Call> calls, bool waited,
                              std::string* refused);
  // Runs a waited job when its turn comes; returns once it has ended.
  void Wait(const std::shared_ptr<Job>& job);
  std::shared_ptr<Job> FindJob(std::int64_t id) const;
  nlohmann::json JobJson(const Job& job) const;
  // A status event for every device, as a new event client gets them first.
  std::vector<std::string> CurrentEvents() const;
  // With --test-clock: moves the poll clock on by `ms` and returns its time once every poll then
  // due has been made.
  std::int64_t Advance(std::int64_t ms);

 private:
  struct Device {
    DeviceOption option;
    bool open = false;  // only while holding the library (running_)
    bool online = false;
    nlohmann::json status = nlohmann::json::object();
  };

  void Loop();
  // With the lock held and the library free: runs the job at the front of the queue, the lock
  // let go meanwhile.
  void RunFront(std::unique_lock<std::mutex>& lock);
  bool Connect(Device& d);
  void Disconnect(Device& d);
  void Poll(Device& d);
  void Run(Job& job);
  // Records what the device is now and sends a status event when that changed.
  void Report(Device& d, bool online, const nlohmann::json& status);
  Device* Find(const std::string& name);
  const Device* Find(const std::string& name) const;
  nlohmann::json DeviceJson(const Device& d) const;

  // The poll clock: the steady clock, or with --test-clock the time Advance has moved it to.
  Clock::time_point Now() const;

  const int poll_ms_;
  const bool test_clock_;
  std::int64_t test_now_ms_ = 0;    // under the lock
  std::int64_t test_seen_ms_ = -1;  // the time the loop last went idle at
  kq::tools::EventStreams& events_;
  std::vector<Device> devices_;
  int current_port_ = 0;       // the library's current port, as the service last set it
  std::string connect_error_;  // why the last Connect failed

  mutable std::mutex mutex_;
  // Every change of the queue, of running_ and of a job's state.
  std::condition_variable changed_;
  bool running_ = false;         // a thread is making library calls (a job or the polls)
  Clock::time_point next_poll_;  // by Now()
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::int64_t, std::shared_ptr<Job>> jobs_;
  // Job numbers go on from the microseconds of the wall clock at start, so a new run never
  // gives a number an earlier run gave (and GET /v1/jobs/N never answers for another job).
  std::int64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kqserve
