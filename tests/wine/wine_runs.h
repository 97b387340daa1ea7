// What the wine tests of KQ.dll's ports share: the widths the Windows stage built, wine's own
// registry tool, a Windows program run under wine step by step, the same session on libKQ.so on
// this side, and the comparison of the two call by call.
//
//   KQ_WINE_PROGRAMS_32, KQ_WINE_PROGRAMS_64  the folders of the Windows programs of each width
// Without them the tests are skipped: the Windows stage of the test command sets them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kqemu_session.h"
#include "tests/support/temp_folder.h"

namespace kq::test {

namespace fs = std::filesystem;
using Results = std::map<std::string, std::string>;

inline constexpr char kUserKey[] = "HKCU\\Software\\KQ";
inline constexpr char kMachineKey[] = "HKLM\\Software\\KQ";

// The DLL widths the stage built: each with its folder of programs.
struct Width {
  int bits;
  std::string programs;
};

inline std::vector<Width> Widths() {
  std::vector<Width> widths;
  for (int bits : {32, 64}) {
    const char* folder = std::getenv(bits == 32 ? "KQ_WINE_PROGRAMS_32" : "KQ_WINE_PROGRAMS_64");
    if (folder != nullptr) widths.push_back({bits, folder});
  }
  return widths;
}

// The Windows name of a Linux path: wine's drive Z: is the Linux root.
inline std::string WindowsPath(const fs::path& path) {
  std::string name = "Z:" + path.string();
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

inline bool Reg(const std::string& arguments) {
  return std::system(("wine reg " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets the mapping of COM1 under `key` ("HKCU\Software\KQ" or the machine's) in the registry view
// of `bits`.
inline void MapInRegistry(const std::string& key, const std::string& target, int bits) {
  ASSERT_TRUE(
      Reg("add '" + key + "\\Ports' /v COM1 /d '" + target + "' /f /reg:" + std::to_string(bits)))
      << key << " " << bits;
}

inline void ForgetRegistry() {
  for (int bits : {32, 64}) {
    Reg(std::string("delete '") + kUserKey + "' /f /reg:" + std::to_string(bits));
    Reg(std::string("delete '") + kMachineKey + "' /f /reg:" + std::to_string(bits));
  }
}

// Adds the words "name=value" of one line of a program's output to `results`.
inline void Parse(const std::string& line, Results* results) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) (*results)[word.substr(0, eq)] = word.substr(eq + 1);
  }
}

// Runs a Windows program with KQ_COM1 set to `com1` (unset when null) and `arguments`; each time
// it prints "ready=N", `on_ready` runs with the results so far and then the file `go_file`
// followed by N is made, which the program waits for. `more_environment` adds "NAME=value" words.
inline Results RunUnderWine(const std::string& program, const std::string& arguments,
                            const char* com1,
                            const std::function<void(const Results&)>& on_ready = {},
                            const fs::path& go_file = {},
                            const std::string& more_environment = "") {
  // timeout(1) ends a program that hangs, so that the test fails instead of waiting for ever.
  const std::string environment = (com1 != nullptr ? std::string("env KQ_COM1='") + com1 + "'"
                                                   : std::string("env -u KQ_COM1")) +
                                  " " + more_environment;
  const std::string command =
      environment + " timeout 120 wine '" + program + "' " + arguments + " 2>/dev/null";
  Results results;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return results;
  char line[4096];
  int steps = 0;
  while (fgets(line, sizeof line, out) != nullptr) {
    Parse(line, &results);
    const int step = results.count("ready") != 0 ? std::atoi(results["ready"].c_str()) : 0;
    if (step > steps && !go_file.empty()) {
      if (on_ready) on_ready(results);
      std::ofstream{go_file.string() + std::to_string(step)};
      steps = step;
    }
  }
  results["exit"] = std::to_string(pclose(out));
  return results;
}

inline std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WineNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Widths().empty()) GTEST_SKIP() << "run by the Windows stage";
    ForgetRegistry();
  }
  void TearDown() override { ForgetRegistry(); }
};

// The session results of libKQ.so on this side.
struct LinuxHost {
  Results results;
  std::function<void(const Results&)> go;
  int steps = 0;
  void Print(const char* name, int value) { results[name] = std::to_string(value); }
  void PrintList(const char* name, const int* values, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += std::to_string(values[i]) + ",";
    results[name] = list;
  }
  std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void Go() {
    results["ready"] = std::to_string(++steps);
    if (go) go(results);
  }
};
inline bool EndsWith(const std::string& name, const std::string& end) {
  return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
}

// Every result of `windows` is the one libKQ.so gave, but the times, which are bounded instead,
// and the last errors, which each platform numbers in its own way.
inline void ExpectSameResults(const Results& windows, const Results& linux) {
  EXPECT_EQ(windows.at("exit"), "0");
  for (const auto& [name, value] : linux) {
    if (EndsWith(name, "_ms") || EndsWith(name, "_err")) continue;
    EXPECT_EQ(windows.count(name) != 0 ? windows.at(name) : "(none)", value) << name;
  }
}

inline int Ms(const Results& results, const std::string& name) {
  return results.count(name) != 0 ? std::atoi(results.at(name).c_str()) : -1;
}
// Runs `session` on libKQ.so with COM1 at `url`; `step` runs at each of its steps with the results
// so far.
template <typename Session>
inline Results SessionOnLinux(const std::string& url, Session session,
                              const std::function<void(const Results&)>& step = {}) {
  LinuxHost host;
  host.go = step;
  PointCom1At(url);
  session(host);
  ForgetCom1();
  return host.results;
}

// Runs the session `name` of net_session.exe with COM1 at `url` by the environment, the same way.
inline Results SessionUnderWine(const Width& width, const std::string& name, const std::string& url,
                                const std::function<void(const Results&)>& step = {}) {
  TempFolder folder;
  const fs::path go_file = fs::path(folder.path()) / "go";
  return RunUnderWine(width.programs + "/net_session.exe", name + " '" + WindowsPath(go_file) + "'",
                      url.c_str(), step, go_file);
}
}  // namespace kq::test
