// The demo end to end: the sale on emulated devices, and the same sale sent to a device the user
// names with KQ_COM1 (here a pseudo-terminal the test reads).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/kqemu/render/png.h"

namespace {

namespace fs = std::filesystem;

struct DemoRun {
  int status = -1;
  std::string output;
};

// Runs the demo with `environment` added ("NAME=value" words) and the user's device variables
// removed, writing into `out`.
DemoRun RunDemo(const fs::path& out, const std::string& environment = "") {
  const std::string command = "env -u KQ_COM1 -u KQ_COM2 -u KQ_COM3 -u KQ_CSHDW0 " + environment +
                              " " KQ_DEMO_PATH " --out " + out.string() + " 2>&1";
  DemoRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

// What the summary shows after "CALL ... = " on the call's line.
std::string ResultOf(const std::string& output, const std::string& call) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(call);
    const std::size_t equals = line.find(" = ", at);
    if (at != std::string::npos && equals != std::string::npos &&
        line.find_first_not_of(' ', at + call.size()) == equals + 1) {
      return line.substr(equals + 3);
    }
  }
  return "(no such line)";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decodes a PNG and counts its distinct colours (a blank picture has one).
void ExpectPicture(const fs::path& path, int min_width, int min_height) {
  SCOPED_TRACE(path.string());
  ASSERT_TRUE(fs::exists(path));
  const std::string bytes = ReadText(path);
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  ASSERT_TRUE(
      kqemu::DecodePng(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), width, height, rgb));
  EXPECT_GE(width, min_width);
  EXPECT_GE(height, min_height);
  std::size_t differing = 0;
  for (std::size_t i = 3; i < rgb.size(); i += 3) {
    differing += rgb[i] != rgb[0] || rgb[i + 1] != rgb[1] || rgb[i + 2] != rgb[2];
  }
  EXPECT_GT(differing, 100u) << "blank picture";
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / ("kq-demo-test-" + std::to_string(getpid()));
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }
  fs::path out_;
};

TEST_F(Demo, SaleOnEmulatedDevicesLeavesItsFourFiles) {
  const DemoRun run = RunDemo(out_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReadText(out_ / "display.txt"), "Orange juice    3.20\nTotal           7.50\n");
  ExpectPicture(out_ / "display.png", 200, 40);
  ExpectPicture(out_ / "receipt.png", 576, 400);  // the KQ71's 576-dot paper, logo and lines
  ExpectPicture(out_ / "sign.png", 240, 64);
  // The summary shows the library's results: the printer answered its status query as ready.
  EXPECT_EQ(ResultOf(run.output, "KQ71Sta(2)"), "0  (ready)") << run.output;
  EXPECT_EQ(ResultOf(run.output, "KQOpenPort(3, \"9600,N,8,1\")"), "1") << run.output;
  for (const char* device :
       {"COM1 VFD display:   kqemu vfd on", "COM2 KQ71 printer:  kqemu kq71 on",
        "COM3 D304 sign:     kqemu d304 on"}) {
    EXPECT_NE(run.output.find(device), std::string::npos) << run.output;
  }
  // The simulated drawer opens and reads back open.
  EXPECT_NE(run.output.find("cash drawer:        kq-drawerd --simulate on"), std::string::npos)
      << run.output;
  EXPECT_EQ(ResultOf(run.output, "NxdfDrwOpen()"), "1  (opened)") << run.output;
  EXPECT_EQ(ResultOf(run.output, "NxdfDrwStatus()"), "1  (open)") << run.output;
}

// The processes whose command line names `folder` (the demo's programs run from it).
std::vector<pid_t> ProcessesIn(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadText(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(folder) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Demo, OutputClosedEarlyStopsEverythingItStarted) {
  // `kq-demo | head -3`: the shell returns once both have ended.
  const std::string command = "env -u KQ_COM1 -u KQ_COM2 -u KQ_COM3 -u KQ_CSHDW0 " KQ_DEMO_PATH
                              " --out " +
                              out_.string() + " | head -3";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string shown;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) shown.append(buffer, n);
  pclose(pipe);
  const std::string marker = "devices in ";
  const std::size_t at = shown.find(marker);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string folder =
      shown.substr(at + marker.size(), shown.find('\n', at) - at - marker.size());
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3) << shown;
  const std::vector<pid_t> left = ProcessesIn(folder);
  EXPECT_TRUE(left.empty()) << left.size() << " programs of the demo still run";
  for (const pid_t pid : left) kill(pid, SIGKILL);
  EXPECT_FALSE(fs::exists(folder));
  if (fs::exists(folder)) fs::remove_all(folder);
}

// Processes that keep every core busy for as long as the object lives.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        while (true) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// The pictures are collected once every device has drawn every byte it was sent, however slowly
// a loaded machine lets the emulators run: the sign never comes out blank.
TEST_F(Demo, PicturesAreCompleteOnALoadedMachine) {
  BusyCores busy;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(out_);
    const DemoRun demo = RunDemo(out_);
    ASSERT_EQ(demo.status, 0) << demo.output;
    ExpectPicture(out_ / "sign.png", 240, 64);
    ExpectPicture(out_ / "receipt.png", 576, 400);
    EXPECT_EQ(ReadText(out_ / "display.txt"), "Orange juice    3.20\nTotal           7.50\n");
  }
}

TEST_F(Demo, UserDeviceOnComOneGetsTheDisplayPart) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  std::string received;
  bool done = false;
  std::thread reader([&] {
    char buffer[256];
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const DemoRun run = RunDemo(out_, "KQ_COM1=" + slave);
  __atomic_store_n(&done, true, __ATOMIC_RELEASE);
  reader.join();
  close(master);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("the device at " + slave), std::string::npos) << run.output;
  // The display's bytes went to the named device: the cursor to row 2, then the last total.
  EXPECT_NE(received.find("\x1F\x24\x01\x02Total           7.50"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_ / "display.txt"));
  EXPECT_TRUE(fs::exists(out_ / "receipt.png"));
}

}  // namespace
