// The systemd unit and the sysusers entry the driver ships with, checked by systemd's own tools
// on the unit as installed: the group it gives the socket is one the entry makes, it verifies,
// and its confinement rates as safe.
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

class DrawerdService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kq_service_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    unit_ = ReadText(KQ_SOURCE_DIR "/tools/kq-drawerd.service");
    ASSERT_FALSE(unit_.empty());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The unit as installed, with the program where this build put it.
  std::string InstalledUnit() {
    std::string unit = unit_;
    const std::string exec = "\nExecStart=kq-drawerd ";
    const std::size_t at = unit.find(exec);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      unit.replace(at, exec.size(), "\nExecStart=" + std::string(KQ_DRAWERD_PATH) + " ");
    }
    const std::string path = dir_ + "/kq-drawerd.service";
    std::ofstream(path) << unit;
    return path;
  }

  std::string dir_;
  std::string unit_;
};

TEST_F(DrawerdService, UnitVerifiesAndIsConfined) {
  if (!Have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = InstalledUnit();
  std::string output;
  EXPECT_EQ(Shell("systemd-analyze verify '" + unit + "'", &output), 0) << output;
  EXPECT_EQ(output.find("kq-drawerd"), std::string::npos) << output;

  ASSERT_EQ(Shell("systemd-analyze security --offline=true '" + unit + "'", &output), 0) << output;
  const std::string overall = "Overall exposure level for kq-drawerd.service: ";
  const std::size_t at = output.find(overall);
  ASSERT_NE(at, std::string::npos) << output;
  const double exposure = std::strtod(output.c_str() + at + overall.size(), nullptr);
  EXPECT_LE(exposure, 3.0) << output;
  std::cout << "systemd-analyze security: " << exposure << "\n";
}

// The group the unit gives the socket, and runs the driver in, is the one the sysusers entry
// makes: made here in a root folder of the test's own.
TEST_F(DrawerdService, GroupOfTheUnitIsMadeBySysusers) {
  const std::string entry = ReadText(KQ_SOURCE_DIR "/tools/kq-drawerd.sysusers");
  std::istringstream lines(entry);
  std::string group;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, name;
    if (fields >> type >> name && type == "g") group = name;
  }
  ASSERT_EQ(group, "kq-drawer");
  EXPECT_NE(unit_.find(" --group " + group + " "), std::string::npos);
  std::istringstream unit(unit_);
  bool joined = false;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("SupplementaryGroups=", 0) == 0) {
      std::string groups = " ";
      groups += line.substr(line.find('=') + 1);
      groups += ' ';
      joined = groups.find(" " + group + " ") != std::string::npos;
    }
  }
  EXPECT_TRUE(joined) << "the driver must be in the group to give it to the socket";

  if (!Have("systemd-sysusers")) GTEST_SKIP() << "systemd-sysusers is not installed";
  std::string output;
  ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/root/etc'").c_str()), 0);
  ASSERT_EQ(Shell("systemd-sysusers --root='" + dir_ +
                      "/root' '" KQ_SOURCE_DIR "/tools/kq-drawerd.sysusers'",
                  &output),
            0)
      << output;
  EXPECT_EQ(ReadText(dir_ + "/root/etc/group").rfind(group + ":x:", 0), 0u)
      << ReadText(dir_ + "/root/etc/group");
}

}  // namespace
