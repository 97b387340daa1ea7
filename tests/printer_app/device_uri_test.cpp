// The app's kq: device URIs: the port, family and line settings each names, the ones refused,
// and the driver autoadd picks for a device.
#include <gtest/gtest.h>

#include <string>

#include "tools/kq-printer-app/drivers.h"
#include "tools/kq-printer-app/kq_device.h"

namespace {

TEST(PrinterAppDeviceUri, NamesAPortAFamilyAndSettings) {
  struct Case {
    const char* uri;
    int index;  // the library's port index; 0: refused
    const char* family;
    const char* settings;
  };
  const Case cases[] = {
      {"kq://COM2?family=kq71", 2, "kq71", "9600,N,8,1"},
      {"kq://com9", 9, "kq71", "9600,N,8,1"},
      {"kq://COM1?family=kq9&settings=19200,N,8,1", 1, "kq9", "19200,N,8,1"},
      {"kq://COM1?settings=4800,E,7,1&family=kq7", 1, "kq7", "4800,E,7,1"},
      {"kq://COM3/?family=escpos", 3, "escpos", "9600,N,8,1"},
      {"kq://LPT1?family=kq3", 10, "kq3", "9600,N,8,1"},
      {"kq://lpt4", 13, "kq71", "9600,N,8,1"},
      // Only a parameter of that very name counts.
      {"kq://COM2?xfamily=kq9&family=kq3", 2, "kq3", "9600,N,8,1"},
      {"kq://COM2?xfamily=kq9", 2, "kq71", "9600,N,8,1"},
      {"kq://COM0", 0, nullptr, nullptr},
      {"kq://COM:", 0, nullptr, nullptr},
      {"kq://COM12", 0, nullptr, nullptr},
      {"kq://LPT0", 0, nullptr, nullptr},
      {"kq://LPT5", 0, nullptr, nullptr},
      {"kq://USB1", 0, nullptr, nullptr},
      {"kq://COM2?family=kq8", 0, nullptr, nullptr},
      {"ipp://COM2", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    kqapp::KqPort port;
    ASSERT_EQ(kqapp::ParseKqUri(c.uri, &port), c.index != 0);
    if (c.index == 0) continue;
    EXPECT_EQ(port.index, c.index);
    ASSERT_NE(port.family, nullptr);
    EXPECT_STREQ(port.family->name, c.family);
    EXPECT_EQ(port.settings, c.settings);
  }
}

// autoadd gives a KQ port the driver of its family, and leaves any other device alone.
TEST(PrinterAppDeviceUri, AutoAddPicksTheFamilysDriver) {
  EXPECT_STREQ(kqapp::AutoAddCallback("COM3", "kq://COM3?family=kq9", "", nullptr), "kq9");
  EXPECT_EQ(kqapp::AutoAddCallback("USB", "usb://Vendor/Model?serial=1", "", nullptr), nullptr);
  EXPECT_EQ(kqapp::AutoAddCallback("none", nullptr, "", nullptr), nullptr);
}

}  // namespace
