// A test's side that must run in a process of its own: this test program started again by exec
// right after the fork, with only that test selected. A child that goes on from a bare fork
// inherits every lock another thread of the test held at that moment, held for ever (the
// sanitizers' allocator and libcups do not reset theirs), and can hang.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kq::test {

struct ChildTest {
  pid_t pid = -1;
  int output = -1;  // the child's stdout and stderr
};

// Starts `test` ("Suite.Name") of this program in a child with `env` ("NAME=value") added to the
// environment; `in_child` runs between the fork and the exec and may only make calls that are
// safe there (setsid, dup2, close).
inline ChildTest StartChildTest(const std::string& test, const std::vector<std::string>& env,
                                void (*in_child)() = nullptr) {
  // This process's environment, each name that `env` gives taking its value from there.
  std::vector<std::string> strings(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool given = false;
    for (const std::string& v : env)
      given |= entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
    if (!given) strings.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (in_child != nullptr) in_child();
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  return {pid, out[0]};
}

// Waits for a child test and shows its output: true when its one test ran and passed.
inline bool ChildTestPassed(ChildTest child) {
  std::string output;
  char buffer[4096];
  for (ssize_t n; child.output >= 0 && (n = read(child.output, buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  if (child.output >= 0) close(child.output);
  std::fputs(output.c_str(), stdout);
  int status = 0;
  return child.pid > 0 && waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

// In a child test, the value its parent gave; null when the program runs as usual, where the
// child test skips.
inline const char* ChildTestValue(const char* name) { return std::getenv(name); }

}  // namespace kq::test
