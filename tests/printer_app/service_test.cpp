// kq-printer-app's systemd unit and sysusers entry, checked by systemd's own tools on the unit as
// installed: it verifies, rates as confined, and runs as the user the entry makes.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/shell.h"

namespace {

using kq::test::Have;
using kq::test::ReadText;
using kq::test::Shell;

// The value of the unit's first `key=` line.
std::string Setting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

class PrinterAppService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kq_app_service_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    unit_ = ReadText(KQ_SOURCE_DIR "/tools/kq-printer-app.service");
    ASSERT_FALSE(unit_.empty());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::string unit_;
};

TEST_F(PrinterAppService, UnitVerifiesAndIsConfined) {
  if (!Have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = unit_;
  const std::string exec = "\nExecStart=kq-printer-app ";
  const std::size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "\nExecStart=" + std::string(KQ_PRINTER_APP_PATH) + " ");
  const std::string path = dir_ + "/kq-printer-app.service";
  std::ofstream(path) << unit;
  std::string output;
  EXPECT_EQ(Shell("systemd-analyze verify '" + path + "'", &output), 0) << output;
  EXPECT_EQ(output.find("kq-printer-app"), std::string::npos) << output;

  ASSERT_EQ(Shell("systemd-analyze security --offline=true '" + path + "'", &output), 0) << output;
  const std::string overall = "Overall exposure level for kq-printer-app.service: ";
  const std::size_t found = output.find(overall);
  ASSERT_NE(found, std::string::npos) << output;
  const double exposure = std::strtod(output.c_str() + found + overall.size(), nullptr);
  EXPECT_LE(exposure, 3.0) << output;
  std::cout << "systemd-analyze security: " << exposure << "\n";
  for (const char* key : {"NoNewPrivileges", "ProtectHome", "PrivateTmp"})
    EXPECT_EQ(Setting(unit_, key), "yes") << key;
  EXPECT_EQ(Setting(unit_, "ProtectSystem"), "strict");
}

// Its own user, made by the sysusers entry (here in a root folder of the test's own), in the
// serial, printer and drawer groups.
TEST_F(PrinterAppService, RunsAsItsOwnUserInTheDeviceGroups) {
  const std::string user = Setting(unit_, "User");
  ASSERT_EQ(user, "kq-printer-app");
  EXPECT_EQ(Setting(unit_, "SupplementaryGroups"), "dialout lp kq-drawer");
  if (!Have("systemd-sysusers")) GTEST_SKIP() << "systemd-sysusers is not installed";
  std::string output;
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/root/etc'").c_str()), 0);
  ASSERT_EQ(Shell("systemd-sysusers --root='" + dir_ +
                      "/root' '" KQ_SOURCE_DIR "/tools/kq-printer-app.sysusers'",
                  &output),
            0)
      << output;
  EXPECT_EQ(ReadText(dir_ + "/root/etc/passwd").find(user + ":x:") == std::string::npos, false)
      << ReadText(dir_ + "/root/etc/passwd");
}

}  // namespace
