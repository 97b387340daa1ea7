// kqemu DEVICE [--link PATH] [--out DIR] [--fault NAME]... [--control PATH] [--rfc2217 PORT]
//              [--tcp [HOST:]PORT] [--ir-speed BAUD] [--record PATH] [--reply-gap MS]
//              [--http [HOST:]PORT]
//
// Emulates one device on a pseudo-terminal (or as an RFC 2217 server on 127.0.0.1:PORT, or on a
// raw TCP port as a network printer) until SIGTERM, SIGINT or the control command `quit`, then
// writes its last output and exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/rfc2217_server.h"
#include "tools/common/signal_pipe.h"
#include "tools/common/version.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/links/tcp_listener.h"
#include "tools/kqemu/view/view.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the line must be quiet before the device's Idle hook runs.
constexpr auto kQuietTime = std::chrono::milliseconds(30);

struct Options {
  std::string device;
  std::string link;
  std::string out = ".";
  std::string control;
  std::vector<kqemu::Fault> faults;
  long rfc2217_port = -1;
  std::string tcp_host;  // with tcp_port >= 0: a raw TCP port instead of the pty
  long tcp_port = -1;
  unsigned ir_speed = 9600;
  int width = 0;                  // --width: the printer's dot width
  double drawer_close_after = 5;  // --drawer-close-after S
  std::string record;             // every byte read from the line is appended here
  long reply_gap_ms = 0;          // replies go out one byte at a time, this far apart
  std::string http;               // [HOST:]PORT of the live page, empty for none
};

// The options that take a value, with what they do; the usage text lists them, and any other
// word starting with "--" is refused as unknown.
struct OptionHelp {
  const char* name;
  const char* value;
  const char* help;
};
constexpr OptionHelp kValueOptions[] = {
    {"--link", "PATH", "a symbolic link to the pty, made at start and removed at exit"},
    {"--out", "DIR", "where the device writes its output (default .)"},
    {"--fault", "NAME", "start with this fault; may be given more than once"},
    {"--control", "PATH", "a Unix socket for: fault NAME on|off, snapshot, quit"},
    {"--rfc2217", "PORT", "serve RFC 2217 on 127.0.0.1:PORT instead of a pty"},
    {"--tcp", "[HOST:]PORT", "serve a raw TCP port instead of a pty (host 127.0.0.1)"},
    {"--ir-speed", "BAUD", "the infrared adapter's speed"},
    {"--record", "PATH", "append every byte read from the line to PATH"},
    {"--reply-gap", "MS", "send replies one byte at a time, MS apart"},
    {"--http", "[HOST:]PORT", "serve a live page of the device (host 127.0.0.1)"},
    {"--width", "DOTS", "escpos: the paper's width in dots (576, or 384 for 58 mm)"},
    {"--drawer-close-after", "S", "escpos: the kicked drawer closes after S seconds (default 5)"},
};

bool TakesValue(const std::string& arg) {
  for (const OptionHelp& o : kValueOptions) {
    if (arg == o.name) return true;
  }
  return false;
}

// The usage text: to stdout and exit 0 for --help, to stderr and exit 2 for a bad command line.
int Usage(const char* why) {
  std::FILE* out = why == nullptr ? stdout : stderr;
  if (why != nullptr) std::fprintf(out, "kqemu: %s\n", why);
  std::fprintf(out,
               "usage: kqemu DEVICE [--link PATH] [--out DIR] [--fault NAME]... [--control PATH]\n"
               "             [--rfc2217 PORT] [--ir-speed BAUD] [--record PATH] [--reply-gap MS]\n"
               "             [--tcp [HOST:]PORT] [--http [HOST:]PORT] [--width DOTS]\n"
               "             [--drawer-close-after S]\n"
               "options:\n");
  for (const OptionHelp& o : kValueOptions) {
    const std::string option = std::string(o.name) + " " + o.value;
    std::fprintf(out, "  %-32s %s\n", option.c_str(), o.help);
  }
  std::fprintf(out,
               "  --help                           this text\n"
               "  --version                        the program's name and version\n"
               "faults: paper-out paper-low cover-open drawer-open offline silent cts-off "
               "bad-checksum\n"
               "devices:\n");
  for (const std::string& line : kqemu::DeviceNames()) std::fprintf(out, "  %s\n", line.c_str());
  return why == nullptr ? 0 : 2;
}

bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// Returns -1 when the arguments are good, else the exit code.
int ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if (arg.rfind("--", 0) != 0) {
      if (!options.device.empty()) return Usage("one device only");
      options.device = arg;
      continue;
    }
    if (!TakesValue(arg)) return Usage(("unknown option " + arg).c_str());
    if (!value(v)) return Usage((arg + " needs a value").c_str());
    if (arg == "--link") {
      options.link = v;
    } else if (arg == "--out") {
      options.out = v;
    } else if (arg == "--control") {
      options.control = v;
    } else if (arg == "--fault") {
      kqemu::Fault fault;
      if (!kqemu::FaultFromName(v, fault))
        return Usage(("unknown fault " + std::string(v)).c_str());
      options.faults.push_back(fault);
    } else if (arg == "--rfc2217") {
      if (!ParseNumber(v, 0, 65535, options.rfc2217_port)) return Usage("bad --rfc2217 port");
    } else if (arg == "--tcp") {
      if (!kqemu::TcpListener::ParseAddress(v, options.tcp_host, options.tcp_port))
        return Usage("bad --tcp address");
    } else if (arg == "--width") {
      long width = 0;
      if (!ParseNumber(v, 8, 4096, width)) return Usage("bad --width");
      options.width = static_cast<int>(width);
    } else if (arg == "--drawer-close-after") {
      char* end = nullptr;
      options.drawer_close_after = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(options.drawer_close_after >= 0) ||
          options.drawer_close_after > 86400)
        return Usage("bad --drawer-close-after");
    } else if (arg == "--ir-speed") {
      long speed = 0;
      if (!ParseNumber(v, 1, 4000000, speed)) return Usage("bad --ir-speed");
      options.ir_speed = static_cast<unsigned>(speed);
    } else if (arg == "--http") {
      options.http = v;
    } else if (arg == "--record") {
      options.record = v;
    } else if (arg == "--reply-gap") {
      if (!ParseNumber(v, 0, 10000, options.reply_gap_ms)) return Usage("bad --reply-gap");
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options.device.empty()) return Usage("no device named");
  return -1;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

unsigned BaudOf(speed_t speed) {
  static constexpr struct {
    speed_t code;
    unsigned baud;
  } kSpeeds[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                 {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                 {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                 {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

// Makes `path` a symlink to `target`, replacing an older symlink but nothing else.
bool MakeLink(const std::string& path, const std::string& target) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "kqemu: %s exists and is not a symlink\n", path.c_str());
    return false;
  }
  const std::string temp = path + ".kqemu-tmp";
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "kqemu: cannot link %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Removes the symlink at exit when it still points at our pty.
void RemoveLink(const std::string& path, const std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(path.c_str());
}

// The control socket: a Unix stream socket only its owner may use (mode 0600, peer uid checked).
int OpenControl(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "kqemu: control path too long\n");
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "kqemu: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (bound != 0 || listen(fd, 4) != 0) {
    std::fprintf(stderr, "kqemu: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

struct ControlClient {
  int fd;
  std::string pending;
};

// The device's end of the line: a pseudo-terminal or an RFC 2217 server.
class Wire {
 public:
  virtual ~Wire() = default;
  // Polled for input; Read is called when it is readable.
  virtual int fd() const = 0;
  virtual ssize_t Read(std::uint8_t* buf, std::size_t size) = 0;
  // Sends what it can of `bytes` and removes what was sent.
  virtual void Write(std::vector<std::uint8_t>& bytes) = 0;
  // Whether Write left something for when the line has room (poll for POLLOUT).
  virtual bool Blocked(const std::vector<std::uint8_t>& bytes) const { return !bytes.empty(); }
  // The line speed the host set; 0 when not known.
  virtual unsigned Baud() const = 0;
  // A pty has no CTS: with cts-off the emulator stops reading instead. A server drops CTS.
  virtual bool ReadsWithCtsOff() const = 0;
  virtual void ShowFaults(const kqemu::Faults& faults) { (void)faults; }
  // True once after a new host has connected (a TCP client).
  virtual bool TakeNewClient() { return false; }
};

class PtyWire : public Wire {
 public:
  PtyWire(int master, int slave) : master_(master), slave_(slave) {}
  int fd() const override { return master_; }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override { return read(master_, buf, size); }
  void Write(std::vector<std::uint8_t>& bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n <= 0) return;  // the rest goes when the pty has room again
      bytes.erase(bytes.begin(), bytes.begin() + n);
    }
  }
  unsigned Baud() const override {
    termios tio{};
    if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) return 0;
    return BaudOf(cfgetospeed(&tio));
  }
  bool ReadsWithCtsOff() const override { return false; }

 private:
  int master_;
  int slave_;
};

// Data from the server's thread is queued and signalled through a pipe that poll() watches.
class Rfc2217Wire : public Wire {
 public:
  explicit Rfc2217Wire(kq::tools::Rfc2217Server& server) : server_(server) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    server_.OnData([this](kq::tools::Rfc2217Server&, const kq::tools::Rfc2217Server::Bytes& d) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.insert(queue_.end(), d.begin(), d.end());
      }
      const char byte = 1;
      (void)!write(wake_[1], &byte, 1);
    });
  }
  ~Rfc2217Wire() override {
    server_.OnData({});
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }
  int fd() const override { return wake_[0]; }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override {
    char drain[256];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t n = std::min(size, queue_.size());
    std::copy(queue_.begin(), queue_.begin() + static_cast<long>(n), buf);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    if (!queue_.empty()) {
      const char byte = 1;  // more to read: stay readable
      (void)!write(wake_[1], &byte, 1);
    }
    return static_cast<ssize_t>(n);
  }
  void Write(std::vector<std::uint8_t>& bytes) override {
    if (!bytes.empty()) server_.Send(bytes);
    bytes.clear();
  }
  unsigned Baud() const override { return server_.line().baud; }
  bool ReadsWithCtsOff() const override { return true; }
  void ShowFaults(const kqemu::Faults& faults) override {
    // CTS, DSR and carrier on; CTS dropped with cts-off.
    constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kDcd = 0x80;
    const std::uint8_t lines = (faults.Has(kqemu::Fault::kCtsOff) ? 0 : kCts) | kDsr | kDcd;
    if (lines != lines_) {
      lines_ = lines;
      server_.SetModemLines(lines);
    }
  }

 private:
  kq::tools::Rfc2217Server& server_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::deque<std::uint8_t> queue_;
  std::uint8_t lines_ = 0xFF;
};

// A network printer's raw port: no line speed, and no CTS, so cts-off stops the reading.
class TcpWire : public Wire {
 public:
  explicit TcpWire(kqemu::TcpListener& listener) : listener_(listener) {}
  int fd() const override { return listener_.fd(); }
  ssize_t Read(std::uint8_t* buf, std::size_t size) override { return listener_.Read(buf, size); }
  void Write(std::vector<std::uint8_t>& bytes) override { listener_.Write(bytes); }
  unsigned Baud() const override { return 0; }
  bool ReadsWithCtsOff() const override { return false; }
  bool TakeNewClient() override { return listener_.TakeNewClient(); }

 private:
  kqemu::TcpListener& listener_;
};

class Emulator {
 public:
  Emulator(const Options& options, std::unique_ptr<kqemu::Device> device)
      : options_(options), device_(std::move(device)) {
    for (kqemu::Fault f : options.faults) faults_.Set(f, true);
  }

  // `record` is a descriptor that receives every byte read from the line, or -1.
  int Run(Wire& wire, int control, int record);
  // The live page, when there is one, and the log it shows.
  void Show(kqemu::LiveView* view, const kqemu::Log* log) {
    view_ = view;
    log_ = log;
  }

 private:
  void Feed(const std::uint8_t* data, std::size_t size);
  // Reads and feeds what the host has sent until the line has been quiet for a moment, so that
  // a snapshot or the last output holds every byte sent before it was asked for.
  void Drain(Wire& wire, int record);
  // Writes what is waiting to go out: all of it, or with a reply gap one byte when its time
  // has come.
  void Send(Wire& wire);
  // How long poll may wait before the next paced byte is due, or -1 when none is waiting.
  int UntilNextByte() const;
  std::string Command(const std::string& line);
  void WriteOutput(bool final) { device_->WriteOutput(options_.out, final); }

  const Options& options_;
  std::unique_ptr<kqemu::Device> device_;
  kqemu::Faults faults_;
  std::vector<std::uint8_t> reply_;
  std::vector<std::uint8_t> outgoing_;
  bool quit_ = false;
  bool idle_pending_ = false;
  Clock::time_point last_input_{};
  Clock::time_point next_byte_{};
  kqemu::LiveView* view_ = nullptr;
  const kqemu::Log* log_ = nullptr;
  int view_due_ = -1;
  Wire* wire_ = nullptr;
  int record_ = -1;
};

void Emulator::Drain(Wire& wire, int record) {
  // A pty hands written bytes to its other side a moment later, so an empty read alone does not
  // mean that everything has arrived.
  constexpr int kQuietMs = 30;
  constexpr auto kMaxDrain = std::chrono::seconds(2);
  const bool reading = wire.ReadsWithCtsOff() || !faults_.Has(kqemu::Fault::kCtsOff);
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
  if (!faults_.Has(kqemu::Fault::kSilent)) {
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
    kqemu::Fault fault;
    if (!kqemu::FaultFromName(words[1], fault)) return "error: unknown fault " + words[1] + "\n";
    faults_.Set(fault, words[2] == "on");
    return "ok\n";
  }
  return "error: commands are fault NAME on|off, snapshot, quit\n";
}

int Emulator::Run(Wire& wire, int control, int record) {
  std::vector<ControlClient> clients;
  wire_ = &wire;
  record_ = record;
  if (view_ != nullptr) view_due_ = view_->Update(*device_, faults_, *log_, true);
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
    const bool reading = wire.ReadsWithCtsOff() || !faults_.Has(kqemu::Fault::kCtsOff);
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
      if (!faults_.Has(kqemu::Fault::kSilent))
        outgoing_.insert(outgoing_.end(), reply_.begin(), reply_.end());
      changed = true;
    }
    reply_.clear();
    device_->Tick(faults_, reply_);
    if (!faults_.Has(kqemu::Fault::kSilent))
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

}  // namespace

int main(int argc, char** argv) {
  if (kqtools::AnswerVersion(argc, argv, "kqemu")) return 0;
  Options options;
  const int bad = ParseArgs(argc, argv, options);
  if (bad >= 0) return bad;

  kqemu::Log log(options.device);
  kqemu::DeviceOptions device_options;
  device_options.log = &log;
  device_options.ir_speed = options.ir_speed;
  device_options.width = options.width;
  device_options.drawer_close_after = options.drawer_close_after;
  std::unique_ptr<kqemu::Device> device = kqemu::MakeDevice(options.device, device_options);
  if (!device) return Usage(("unknown device " + options.device).c_str());

  if (mkdir(options.out.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "kqemu: cannot make %s: %s\n", options.out.c_str(), std::strerror(errno));
    return 1;
  }
  if (options.width != 0 && options.device != "escpos") return Usage("--width is for escpos");
  if ((options.rfc2217_port >= 0 || options.tcp_port >= 0) && !options.link.empty())
    return Usage("--link needs a pty");
  if (options.rfc2217_port >= 0 && options.tcp_port >= 0)
    return Usage("--rfc2217 and --tcp: one transport only");

  if (!kqtools::WatchStopSignals()) return 1;
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<kq::tools::Rfc2217Server> server;
  kqemu::TcpListener tcp;
  std::unique_ptr<Wire> wire;
  std::string where;
  int master = -1, slave = -1;
  if (options.rfc2217_port >= 0) {
    kq::tools::Rfc2217Server::Options server_options;
    server_options.port = static_cast<std::uint16_t>(options.rfc2217_port);
    server = std::make_unique<kq::tools::Rfc2217Server>(server_options);
    wire = std::make_unique<Rfc2217Wire>(*server);
    wire->ShowFaults(kqemu::Faults{});  // the lines are set before a client can ask for them
    if (!server->Start()) {
      std::fprintf(stderr, "kqemu: cannot listen on 127.0.0.1:%ld\n", options.rfc2217_port);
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
    wire = std::make_unique<TcpWire>(tcp);
    where = tcp.Address();
  } else {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      std::fprintf(stderr, "kqemu: no pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    const char* name = ptsname(master);
    if (name == nullptr) return 1;
    where = name;
    // Holding the slave open keeps the master readable while the host has the port closed, and
    // lets the emulator see the line speed the host sets. It starts raw, as a serial line does.
    slave = open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
      termios tio{};
      if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B9600);
        tcsetattr(slave, TCSANOW, &tio);
      }
    }
    SetNonBlocking(master);
    wire = std::make_unique<PtyWire>(master, slave);
    if (!options.link.empty() && !MakeLink(options.link, where)) return 1;
  }

  int record = -1;
  if (!options.record.empty()) {
    record =
        open(options.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record < 0) {
      std::fprintf(stderr, "kqemu: cannot write %s: %s\n", options.record.c_str(),
                   std::strerror(errno));
      if (!options.link.empty()) RemoveLink(options.link, where);
      return 1;
    }
  }

  int control = -1;
  if (!options.control.empty()) {
    control = OpenControl(options.control);
    if (control < 0) {
      if (!options.link.empty()) RemoveLink(options.link, where);
      return 1;
    }
  }

  std::unique_ptr<kqemu::LiveView> view;
  if (!options.http.empty()) {
    view = std::make_unique<kqemu::LiveView>(options.device, options.out);
    std::string error;
    if (!view->Start(options.http, error)) {
      std::fprintf(stderr, "kqemu: --http: %s\n", error.c_str());
      if (control >= 0) unlink(options.control.c_str());
      if (!options.link.empty()) RemoveLink(options.link, where);
      return 1;
    }
  }

  std::printf("kqemu: %s on %s\n", options.device.c_str(), where.c_str());
  if (view) std::printf("kqemu: view on %s\n", view->url().c_str());
  std::fflush(stdout);

  Emulator emulator(options, std::move(device));
  emulator.Show(view.get(), &log);
  const int rc = emulator.Run(*wire, control, record);
  if (view) view->Stop();
  if (record >= 0) close(record);

  if (control >= 0) {
    close(control);
    unlink(options.control.c_str());
  }
  if (server) server->Stop();
  wire.reset();
  if (!options.link.empty()) RemoveLink(options.link, where);
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  return rc;
}
