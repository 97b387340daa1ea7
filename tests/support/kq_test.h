// The fixture every unit test starts from: a fresh library state on a fresh fake platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exports/library_state.h"
#include "include/kq.h"
#include "platform/platform.h"
#include "port/port_table.h"
#include "tests/support/fake_platform.h"

namespace kq::test {

// "1B 40 0D" -> {0x1B, 0x40, 0x0D}.
Bytes Hex(const std::string& text);
// {0x1B, 0x40} -> "1B 40", for readable failure messages.
std::string ToHex(const Bytes& bytes);
// The bytes of a string, without its terminating zero.
Bytes Str(const std::string& text);
// Concatenation of byte groups.
Bytes Cat(std::initializer_list<Bytes> parts);

class KqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    platform::SetPlatform(&fake);
  }
  void TearDown() override {
    platform::SetPlatform(nullptr);
    ResetLibraryState();
  }

  // Adds the device "COMn" / "LPTn" for the port index and opens it through the library.
  FakeDevice& OpenPort(int port, const char* settings = "9600,N,8,1");

  // The bytes of each write call that reached `device` since the last ClearWrites.
  std::vector<Bytes> WritesTo(const std::string& device) { return fake.Device(device).writes; }
  void ClearWrites(const std::string& device) {
    fake.Device(device).writes.clear();
    fake.Device(device).received.clear();
  }

  FakePlatform fake;
};

}  // namespace kq::test
