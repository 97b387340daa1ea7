// COM1's mappings on the Win32 backend as a POS application's installer sets them: registry values
// of either string type, an empty value in front of the machine's, and mappings too long for a
// path. The ports are mapped to files of a folder of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "exports/library_state.h"
#include "include/kq.h"

namespace {

constexpr int kCom1 = 1;
constexpr char kPortsKey[] = "Software\\KQ\\Ports";
constexpr char kFolderVariable[] = "KQ_MAPPING_TEST_FOLDER";

void SetValue(HKEY root, DWORD type, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, kPortsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(key, "COM1", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PortMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    folder_ = std::string(temp) + "kq_port_mapping_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    SetEnvironmentVariableA(kFolderVariable, folder_.c_str());
    Forget();
    kq::ResetLibraryState();
  }
  void TearDown() override {
    KQClosePort(kCom1);
    Forget();
    SetEnvironmentVariableA(kFolderVariable, nullptr);
    DeleteFileA((folder_ + "\\user.out").c_str());
    DeleteFileA((folder_ + "\\machine.out").c_str());
    RemoveDirectoryA(folder_.c_str());
    kq::ResetLibraryState();
  }
  static void Forget() {
    SetEnvironmentVariableA("KQ_COM1", nullptr);
    RegDeleteKeyValueA(HKEY_CURRENT_USER, kPortsKey, "COM1");
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kPortsKey, "COM1");
  }
  // Opens COM1, sends `text` and closes it; whether the whole text went.
  static bool Send(const char* text) {
    if (KQOpenPort(kCom1, "9600,N,8,1") != 1) return false;
    const int sent = KQSendStr(kCom1, text);
    return KQClosePort(kCom1) == 1 && sent == static_cast<int>(std::strlen(text));
  }
  std::string folder_;
};

// A REG_EXPAND_SZ value is a path with variables in it; an empty value under HKCU is no mapping,
// and the machine's is used.
TEST_F(PortMapping, RegistryValuesOfEitherStringTypeAndEmptyOnes) {
  struct Case {
    const char* what;
    DWORD user_type;
    std::string user_value;
    DWORD machine_type;
    std::string machine_value;
    const char* file;  // where the text goes
  };
  const std::string variable = std::string("%") + kFolderVariable + "%";
  for (const Case& c : {
           Case{"user's REG_SZ", REG_SZ, folder_ + "\\user.out", REG_SZ, folder_ + "\\machine.out",
                "user.out"},
           Case{"user's REG_EXPAND_SZ", REG_EXPAND_SZ, variable + "\\user.out", REG_SZ,
                folder_ + "\\machine.out", "user.out"},
           Case{"user's empty value", REG_SZ, "", REG_EXPAND_SZ, variable + "\\machine.out",
                "machine.out"},
           Case{"user's empty REG_EXPAND_SZ", REG_EXPAND_SZ, "", REG_SZ, folder_ + "\\machine.out",
                "machine.out"},
       }) {
    SCOPED_TRACE(c.what);
    SetValue(HKEY_CURRENT_USER, c.user_type, c.user_value);
    SetValue(HKEY_LOCAL_MACHINE, c.machine_type, c.machine_value);
    DeleteFileA((folder_ + "\\user.out").c_str());
    DeleteFileA((folder_ + "\\machine.out").c_str());
    EXPECT_TRUE(Send(c.what));
    EXPECT_EQ(Contents(folder_ + "\\" + c.file), c.what);
    Forget();
  }
}

// A mapping longer than any path fails the open with ERROR_FILENAME_EXCED_RANGE, wherever it is
// set, and is not cut to a path that might exist.
TEST_F(PortMapping, AMappingTooLongForAPathFailsTheOpenAndSaysSo) {
  const std::string too_long = folder_ + "\\" + std::string(600, 'x');
  struct Case {
    const char* what;
    HKEY root;  // null: the environment
  };
  for (const Case& c : {Case{"environment", nullptr}, Case{"HKCU", HKEY_CURRENT_USER},
                        Case{"HKLM", HKEY_LOCAL_MACHINE}}) {
    SCOPED_TRACE(c.what);
    if (c.root == nullptr)
      SetEnvironmentVariableA("KQ_COM1", too_long.c_str());
    else
      SetValue(c.root, REG_SZ, too_long);
    EXPECT_EQ(KQOpenPort(kCom1, "9600,N,8,1"), 0);
    EXPECT_EQ(static_cast<DWORD>(WinErrCode()), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    Forget();
  }
}

}  // namespace
