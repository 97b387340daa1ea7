// Print queues as port names: cups:QUEUE on the user's server and ipp://HOST[:PORT]/printers/QUEUE
// on a named one, taken whole or refused whole.
#include <gtest/gtest.h>

#include <string>

#include "platform/port_url.h"

namespace kq::platform {
namespace {

TEST(PortUrlQueue, TakesQueuesOnTheDefaultAndOnANamedServer) {
  struct Case {
    const char* text;
    PortScheme scheme;
    const char* host;
    bool ipv6;
    std::uint16_t port;
    const char* queue;
  };
  const Case cases[] = {
      {"cups:receipt", PortScheme::kCups, "", false, 0, "receipt"},
      {"CUPS:Kitchen_2", PortScheme::kCups, "", false, 0, "Kitchen_2"},
      {"cups:a.b-c@d+e~f", PortScheme::kCups, "", false, 0, "a.b-c@d+e~f"},
      {"ipp://127.0.0.1:8631/printers/receipt", PortScheme::kIpp, "127.0.0.1", false, 8631,
       "receipt"},
      {"ipp://till-server.shop.example/printers/bar", PortScheme::kIpp, "till-server.shop.example",
       false, 631, "bar"},
      {"IPP://[::1]/printers/q", PortScheme::kIpp, "::1", true, 631, "q"},
      {"ipp://[fd00::12]:10631/printers/q", PortScheme::kIpp, "fd00::12", true, 10631, "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortUrl url;
    ASSERT_EQ(ParsePortUrl(c.text, &url), UrlParse::kOk);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_STREQ(url.host, c.host);
    EXPECT_EQ(url.ipv6_literal, c.ipv6);
    EXPECT_EQ(url.port, c.port);
    EXPECT_STREQ(url.queue, c.queue);
  }
  const std::string longest = "cups:" + std::string(PortUrl::kMaxQueue, 'q');
  PortUrl url;
  ASSERT_EQ(ParsePortUrl(longest.c_str(), &url), UrlParse::kOk);
  EXPECT_EQ(std::string(url.queue), longest.substr(5));
}

TEST(PortUrlQueue, RefusesQueuesItCannotUseWhole) {
  const std::string too_long(PortUrl::kMaxQueue + 1, 'q');
  const std::string cases[] = {"cups:",
                               "cups:" + too_long,
                               "cups://receipt",
                               "cups:rec eipt",
                               "cups:rec\teipt",
                               "cups:a/b",
                               "cups:a\\b",
                               "cups:a?b",
                               "cups:a#b",
                               "cups:a%20b",
                               "cups:a'b",
                               "cups:a\"b",
                               "cups:caf\xc3\xa9",
                               "ipp://host",
                               "ipp://host/",
                               "ipp://host/printers/",
                               "ipp://host/printers",
                               "ipp://host/classes/q",
                               "ipp://host/printers/q/",
                               "ipp://host/printers/q?x=1",
                               "ipp://host/printers/q#f",
                               "ipp:///printers/q",
                               "ipp://host:/printers/q",
                               "ipp://host:0/printers/q",
                               "ipp://host:65536/printers/q",
                               "ipp://user@host/printers/q",
                               "ipp://[::1/printers/q",
                               "ipp://[::1]x/printers/q",
                               "ipp://ho_st/printers/q",
                               "ipp://host/PRINTERS/q",
                               "ipp://host/printers/" + too_long};
  for (const std::string& text : cases) {
    PortUrl url;
    url.port = 7;
    EXPECT_EQ(ParsePortUrl(text.c_str(), &url), UrlParse::kMalformed) << text;
    EXPECT_EQ(url.port, 7) << "written on refusal: " << text;
  }
  // Encrypted IPP is not among the port schemes; a path with "cups:" inside is a path.
  EXPECT_EQ(ParsePortUrl("ipps://host/printers/q", nullptr), UrlParse::kUnknownScheme);
  EXPECT_EQ(ParsePortUrl("/tmp/cups:receipt", nullptr), UrlParse::kNotUrl);
  EXPECT_EQ(ParsePortUrl("cup:receipt", nullptr), UrlParse::kNotUrl);
}

}  // namespace
}  // namespace kq::platform
