// KQ.dll on a COM port under wine. The wine prefix maps COM1 to a fixed link, which this test
// points at the slave side of a pseudo-terminal; the device simulator plays the master side.
// The session program (tests/windows/com_session.cpp) opens the port through the DLL, and the
// bytes it puts on the line are compared with what the same calls give on the fake platform.
//
//   KQ_WINE_SESSIONS   the session programs to run, separated by spaces (one per DLL width)
//   KQ_WINE_COM1_LINK  the path the prefix's COM1 names
//   KQ_WINE_STALL_SESSIONS  the programs that send on a line nobody reads (one per DLL width)
// Without them the tests are skipped: the Windows stage of the test command sets them.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pty_device.h"
#include "tests/wine/every_family.h"

namespace kq::test {
namespace {

const Bytes kP20IsOpenRequest = {0x1B, 0x3F, 0x0D};
const Bytes kKq9StaRequest = {0x1B, 0x76};
constexpr std::uint8_t kKq9Status = 0x12;

bool Contains(const Bytes& stream, const Bytes& part) {
  return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
}

// The session's calls on the fake platform: what the line must carry and the family results.
struct Expected {
  Bytes line;
  std::vector<int> results;
};

Expected OnTheFake(const std::string& bmp_name, const Bytes& bmp) {
  FakePlatform fake;
  platform::SetPlatform(&fake);
  ResetLibraryState();
  fake.AddDevice("COM1");
  fake.AddFile(bmp_name, bmp);
  Expected e;
  e.results.resize(wine::kFamilyCalls);
  KQOpenPort(1, wine::kSessionSettings);
  KQSendPort(1, reinterpret_cast<const unsigned char*>("READY"), 5);
  wine::CallEveryFamily(1, bmp_name.c_str(), e.results.data());
  KQSendStr(1, "STATUS");
  KQ9Sta(1);
  P20IsOpen(1);
  e.line = fake.Device("COM1").received;
  platform::SetPlatform(nullptr);
  ResetLibraryState();
  return e;
}

std::map<std::string, std::string> RunUnderWine(const std::string& program,
                                                const std::string& argument) {
  const std::string command = "wine '" + program + "' '" + argument + "' 2>/dev/null";
  std::map<std::string, std::string> values;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return values;
  char line[512];
  while (fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  values["exit"] = std::to_string(pclose(out));
  return values;
}

void RunSession(const std::string& program, const std::string& com1_link) {
  char dir_template[] = "/tmp/kq-wine-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const Bytes bmp = BmpFile({"#..##..#", ".##..##.", "#......#"});
  {
    std::ofstream file(dir / "sign.bmp", std::ios::binary);
    file.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  }
  // Wine's drive Z: is the Linux root.
  std::string bmp_name = "Z:" + (dir / "sign.bmp").string();
  std::replace(bmp_name.begin(), bmp_name.end(), '/', '\\');
  const Expected expected = OnTheFake(bmp_name, bmp);

  PtyDevice device(1);
  std::filesystem::remove(com1_link);
  std::filesystem::create_symlink(device.slave_path(), com1_link);

  std::mutex mutex;
  termios at_ready{};
  std::uint32_t baud_at_ready = 0;
  bool ready = false, status_answered = false;
  device.Serve([&](PtyDevice& d, const Bytes&) {
    const Bytes stream = d.Received();
    std::lock_guard<std::mutex> lock(mutex);
    if (!ready && Contains(stream, Str("READY"))) {
      ready = true;
      at_ready = d.LineSettings();
      baud_at_ready = d.Baud();
      d.Reply(Str("GOHELLO"));
    }
    Bytes status_request = Str("STATUS");
    status_request.insert(status_request.end(), kKq9StaRequest.begin(), kKq9StaRequest.end());
    if (!status_answered && Contains(stream, status_request)) {
      status_answered = true;
      d.Reply({kKq9Status});
    }
  });
  auto out = RunUnderWine(program, bmp_name);
  device.WaitFor(expected.line.size(), 3000);
  device.Stop();
  std::filesystem::remove(com1_link);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(out["exit"], "0");
  EXPECT_EQ(out["open"], "1");
  // The settings string reached the line: 19200 baud, 8 data bits, no parity, two stop bits.
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(ready) << "the session never sent READY";
    EXPECT_EQ(baud_at_ready, 19200u);
    EXPECT_EQ(at_ready.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(at_ready.c_cflag & PARENB, 0u);
    EXPECT_NE(at_ready.c_cflag & CSTOPB, 0u);
  }
  // Bytes from the device arrive; every family's bytes leave exactly as on the fake.
  EXPECT_EQ(out["read"], "GOHELLO");
  std::string results;
  for (int r : expected.results) results += std::to_string(r) + ",";
  EXPECT_EQ(out["results"], results);
  const Bytes line = device.Received();
  EXPECT_EQ(line, expected.line) << "line " << line.size() << " bytes, fake "
                                 << expected.line.size();
  // The answered status query, and the reply wait of one that gets no answer: one to two
  // seconds of wall-clock second changes.
  EXPECT_EQ(out["kq9sta"], std::to_string(kKq9Status));
  EXPECT_EQ(out["noreply"], "-1");
  const int waited = std::atoi(out["ms"].c_str());
  EXPECT_GE(waited, 900);
  EXPECT_LE(waited, 2600);
  EXPECT_EQ(out["close"], "1");
  EXPECT_EQ(out["platform"], "2");
  EXPECT_EQ(out["drawer"], "0");
  EXPECT_NE(out["error"], "0");
  EXPECT_EQ(out["end"], "1");
}

// What the stall session sends: the letters A..Z over and over, from the start of its block.
Bytes Letters(std::size_t count) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<std::uint8_t>('A' + i % 26);
  return b;
}

// The session sends 1 MiB on a line that nobody reads: the send must end, report what the line
// took, and cost the wait once; once the device has read again all that the line held, the next
// send goes whole.
void RunStalledSession(const std::string& program, const std::string& com1_link) {
  PtyDevice device(1);  // not served: nobody reads until the session has sent twice
  std::filesystem::remove(com1_link);
  std::filesystem::create_symlink(device.slave_path(), com1_link);
  // timeout(1) ends a session that hangs, so that the test fails instead of waiting for ever.
  const std::string command = "timeout 120 wine '" + program + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::map<std::string, std::string> values;
  char line[512];
  while (fgets(line, sizeof line, out) != nullptr) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (values.count("again") != 0 && values.count("go") == 0 && values.count("served") == 0) {
      values["served"] = "1";
      device.Serve();
      // "GO" only once the device has read all that the line took: a send made before that
      // would find the line still full.
      device.WaitFor(std::strtoul(values["stalled"].c_str(), nullptr, 10), 20000);
      device.Reply(Str("GO"));
    }
  }
  const int exit_status = pclose(out);
  std::filesystem::remove(com1_link);

  EXPECT_EQ(exit_status, 0) << "the session did not end by itself";
  EXPECT_EQ(values["open"], "1");
  const int stalled = std::atoi(values["stalled"].c_str());
  EXPECT_GT(stalled, 0);        // what the pseudo-terminal holds went out...
  EXPECT_LT(stalled, 1 << 20);  // ...and the rest was reported as not sent
  EXPECT_GE(std::atoi(values["stalled_ms"].c_str()), 1900);  // after the two-second bound
  EXPECT_EQ(values["again"], "0");
  EXPECT_LT(std::atoi(values["again_ms"].c_str()), 1500);  // the bound is not waited out again
  EXPECT_EQ(values["go"], "GO");
  EXPECT_EQ(values["after"], "1000");
  EXPECT_EQ(values["close"], "1");
  // The line carries exactly what the sends reported.
  const Bytes expected = Cat({Letters(static_cast<std::size_t>(stalled)), Letters(1000)});
  EXPECT_EQ(device.WaitFor(expected.size(), 3000), expected);
  device.Stop();
}

// Runs each Windows program named in the variable `list` (one per width) against COM1's link;
// false when the Windows stage has not named them.
template <typename Run>
bool ForEachSession(const char* list, Run run) {
  const char* sessions = std::getenv(list);
  const char* link = std::getenv("KQ_WINE_COM1_LINK");
  if (sessions == nullptr || link == nullptr) return false;
  std::istringstream programs(sessions);
  std::string program;
  while (programs >> program) {
    SCOPED_TRACE(program);
    run(program, link);
  }
  return true;
}

TEST(WineCom, SendsEndOnALineNobodyReads) {
  if (!ForEachSession("KQ_WINE_STALL_SESSIONS", RunStalledSession)) {
    GTEST_SKIP() << "run by the Windows stage";
  }
}

TEST(WineCom, SessionOnAPseudoTerminal) {
  if (!ForEachSession("KQ_WINE_SESSIONS", RunSession)) GTEST_SKIP() << "run by the Windows stage";
}

}  // namespace
}  // namespace kq::test
