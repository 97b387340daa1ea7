// The borders of the network port URL grammar: the longest forms still taken, the first ones
// refused, and numeric hosts that are not the four-number form of an IPv4 address.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_url.h"

namespace kq::platform {
namespace {

struct Form {
  std::string text;
  UrlParse parse;
  const char* host;  // for kOk
  std::uint16_t port;
};

TEST(PortUrlForms, EachFormIsTakenOrRefusedWhole) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // 45 characters, the longest written IPv6 address, and 40 with an embedded IPv4 address.
  const std::string v6_45 = "0000:0000:0000:0000:0000:ffff:192.168.100.228";
  const std::string v6_40 = "fd00:1234:5678:9abc:def0:ffff:10.20.30.4";
  const Form forms[] = {
      {"tcp://" + label63 + ":1", UrlParse::kOk, label63.c_str(), 1},
      {"tcp://" + name253 + ":1", UrlParse::kOk, name253.c_str(), 1},
      {"tcp://" + name253 + "b:1", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[" + v6_45 + "]:9100", UrlParse::kOk, v6_45.c_str(), 9100},
      {"tcp://[" + v6_40 + "]:9100", UrlParse::kOk, v6_40.c_str(), 9100},
      {"tcp://[0" + v6_45 + "]:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[::]:9100", UrlParse::kOk, "::", 9100},
      {"tcp://[:]:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[...]:9100", UrlParse::kMalformed, nullptr, 0},
      // a label, not only the name, may not start or end with a hyphen
      {"tcp://a.-b:80", UrlParse::kMalformed, nullptr, 0},
      {"tcp://a-.b:80", UrlParse::kMalformed, nullptr, 0},
      {"tcp://a-b.c--d:80", UrlParse::kOk, "a-b.c--d", 80},
      {"tcp://9lives.example:80", UrlParse::kOk, "9lives.example", 80},
      // the port: five digits at most, leading zeros read as decimal
      {"tcp://h:09100", UrlParse::kOk, "h", 9100},
      {"tcp://h:00001", UrlParse::kOk, "h", 1},
      {"tcp://h:00000", UrlParse::kMalformed, nullptr, 0},
      {"tcp://h:009100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://h:65535", UrlParse::kOk, "h", 65535},
      {"tcp://h:99999", UrlParse::kMalformed, nullptr, 0},
      {"tcp://h:-1", UrlParse::kMalformed, nullptr, 0},
      // only a colon may follow the bracket
      {"tcp://[::1]x80", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[::1]/:80", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[::1]]:80", UrlParse::kMalformed, nullptr, 0},
      {"tcp://[::1]::80", UrlParse::kMalformed, nullptr, 0},
      // a port after the bracket, but where the scheme has a default one
      {"tcp://[::1]", UrlParse::kMalformed, nullptr, 0},
      {"rfc2217://[::1]", UrlParse::kMalformed, nullptr, 0},
      {"ipp://[::1]/printers/q", UrlParse::kOk, "::1", 631},
      // IPv4: four decimal numbers 0..255, nothing the resolver would read another way
      {"tcp://10.0.0.255:9100", UrlParse::kOk, "10.0.0.255", 9100},
      {"tcp://0.0.0.0:9100", UrlParse::kOk, "0.0.0.0", 9100},
      {"tcp://127.1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://0x7f.1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://0x7f000001:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://2130706433:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://192.168.001.010:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://256.1.1.1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://1.2.3.4.5:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://1.2.3.1000:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://1.2.3.4294967297:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://0x7f.0.0.1:9100", UrlParse::kMalformed, nullptr, 0},
      // one hex digit after the 0x is hex all the same
      {"tcp://0x1.0.0.1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://0XA.0.0.1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://1.0.0.0xf:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://0x1:9100", UrlParse::kMalformed, nullptr, 0},
      {"tcp://printer.0x1f:9100", UrlParse::kOk, "printer.0x1f", 9100},
      {"tcp://1.2.3.four:9100", UrlParse::kOk, "1.2.3.four", 9100},
      {"tcp://" + std::string(10000, 'a') + ":9100", UrlParse::kMalformed, nullptr, 0},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.text.size() > 80 ? f.text.substr(0, 80) + "..." : f.text);
    PortUrl url;
    ASSERT_EQ(ParsePortUrl(f.text.c_str(), &url), f.parse);
    if (f.parse != UrlParse::kOk) continue;
    EXPECT_STREQ(url.host, f.host);
    EXPECT_EQ(url.port, f.port);
  }
}

}  // namespace
}  // namespace kq::platform
