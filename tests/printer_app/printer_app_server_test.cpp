// kq-printer-app as a server: its listen address and options, its driver and device lists, and
// bad input (formats it does not take, malformed requests, bytes that are not HTTP) refused.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/printer_app/printer_app.h"
#include "tests/printer_app/scripted_printer.h"
#include "tests/support/cups_server.h"

namespace {

using kqapp_test::App;
using kqapp_test::Dots;
using kqapp_test::Ocr;
using kqapp_test::Received;
using kqapp_test::TestPicture;

// The sub-commands that need no server: the drivers, and the ports as devices (a mapped port,
// a port whose default device exists).
// By default the app answers this machine only: not on its other addresses.
TEST(PrinterApp, ListensOnTheLoopbackAddressByDefault) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::vector<in_addr> others;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) others.push_back(a);
  }
  freeifaddrs(list);
  if (others.empty()) GTEST_SKIP() << "this machine has no address but the loopback one";
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  for (const in_addr& address : others) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(static_cast<std::uint16_t>(app.port()));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << inet_ntoa(address) << " answers";
    close(fd);
  }
}

// Server options out of range or not numbers: the server does not start.
TEST(PrinterApp, RefusesBadServerOptions) {
  kq::test::TempFolder dir;
  for (const char* option : {"kq-poll-interval=0", "kq-poll-interval=3601", "kq-poll-interval=5x",
                             "server-port=65536", "server-port="}) {
    SCOPED_TRACE(option);
    std::string out;
    // `timeout` only ends a server that should not have started.
    const int rc = kqapp_test::Run({"timeout", "20", KQ_PRINTER_APP_PATH, "server", "-o",
                                    "spool-directory=" + dir.path() + "/spool", "-o", option},
                                   &out, {{"TMPDIR", dir.path()}});
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(rc, 124) << out;
    EXPECT_NE(out.find(std::string(option).substr(0, std::string(option).find('='))),
              std::string::npos)
        << out;
  }
}

TEST(PrinterApp, ListsDriversAndDevices) {
  std::string out;
  ASSERT_EQ(kqapp_test::Run({KQ_PRINTER_APP_PATH, "drivers"}, &out), 0) << out;
  for (const char* d : {"kq71 ", "kq7 ", "kq3 ", "kq9 ", "escpos "})
    EXPECT_NE(out.find(d), std::string::npos) << out;
  ASSERT_EQ(kqapp_test::Run({KQ_PRINTER_APP_PATH, "devices"}, &out,
                            {{"KQ_COM7", "tcp://127.0.0.1:9"}, {"KQ_LPT4", ""}}),
            0)
      << out;
  EXPECT_NE(out.find("kq://COM7?family=kq71"), std::string::npos) << out;
  EXPECT_EQ(out.find("kq://LPT4"), std::string::npos) << out;
}

// Unmapped ports are found at their default devices, COM2 at /dev/ttyS1 and LPT1 at /dev/lp0:
// in a private mount namespace whose /dev holds only those two, they alone are listed.
TEST(PrinterApp, ListsPortsFoundAtTheirDefaultDevices) {
  std::string out;
  if (kqapp_test::Run({"unshare", "-rm", "true"}, &out) != 0)
    GTEST_SKIP() << "no private mount namespace: " << out;
  const std::string script =
      "mount -t tmpfs kq /dev && : > /dev/ttyS1 && : > /dev/lp0 && exec \"$0\" devices";
  std::map<std::string, std::string> env;
  for (int com = 1; com <= 9; ++com) env["KQ_COM" + std::to_string(com)] = "";
  for (int lpt = 1; lpt <= 4; ++lpt) env["KQ_LPT" + std::to_string(lpt)] = "";
  ASSERT_EQ(kqapp_test::Run({"unshare", "-rm", "sh", "-c", script, KQ_PRINTER_APP_PATH}, &out, env),
            0)
      << out;
  EXPECT_NE(out.find("kq://COM2?family=kq71"), std::string::npos) << out;
  EXPECT_NE(out.find("kq://LPT1?family=kq71"), std::string::npos) << out;
  for (const char* absent : {"kq://COM1", "kq://COM3", "kq://LPT2"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
}

// What a client may send that is not a print job: each refused with its status, the app still
// answering and nothing printed.
std::string Exchange(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
  (void)!write(fd, bytes.data(), bytes.size());
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

std::string IppPost(const std::string& body) {
  return "POST /ipp/print/r HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An IPP Print-Job request: version 2.0, operation 2, request id 1, then its attributes.
std::string PrintJobHead(int port) {
  std::string b = {2, 0, 0, 2, 0, 0, 0, 1, 0x01};
  auto attr = [&](char tag, const std::string& name, const std::string& value) {
    b += tag;
    b += static_cast<char>(name.size() >> 8);
    b += static_cast<char>(name.size());
    b += name;
    b += static_cast<char>(value.size() >> 8);
    b += static_cast<char>(value.size());
    b += value;
  };
  attr(0x47, "attributes-charset", "utf-8");
  attr(0x48, "attributes-natural-language", "en");
  attr(0x45, "printer-uri", "ipp://localhost:" + std::to_string(port) + "/ipp/print/r");
  return b;
}

TEST(PrinterApp, RefusesBadInput) {
  App app("kq71", "kq71");
  ASSERT_TRUE(app.ok()) << app.Log();
  // A format the printer does not take: PAPPL 1.3 takes the job (its check of the format
  // looks where the drivers' formats are not) and aborts it unprinted.
  const std::string pdf = app.dir() + "/doc.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n%%EOF\n";
  const int pdf_job = app.PrintJob(pdf, "application/pdf");
  EXPECT_TRUE(pdf_job == 0 || app.WaitJobState(pdf_job, "aborted")) << app.JobState(pdf_job);
  // Bytes of no format at all are not passed to the printer as they are.
  const std::string binary = app.dir() + "/doc.bin";
  std::ofstream(binary) << std::string("\x1b\x40\x00\x01\x02\x1b\x69", 7);
  const int binary_job = app.PrintJob(binary, "application/octet-stream");
  EXPECT_TRUE(binary_job == 0 || app.WaitJobState(binary_job, "aborted"))
      << app.JobState(binary_job);
  // A damaged PNG.
  const std::string png = app.dir() + "/damaged.png";
  ASSERT_TRUE(kqapp_test::WritePng(png, TestPicture(64, 64)));
  std::filesystem::resize_file(png, std::filesystem::file_size(png) / 2);
  const int png_job = app.PrintJob(png, "image/png");
  EXPECT_TRUE(png_job == 0 || app.WaitJobState(png_job, "aborted")) << app.JobState(png_job);
  // A PNG wider than the app reads (16384 dots), one black row; ImageMagick's own limit is that
  // width, so Python's zlib writes it.
  const std::string wide = app.dir() + "/wide.png";
  ASSERT_EQ(kqapp_test::Run({"python3", "-c",
                             "import struct,sys,zlib\n"
                             "def chunk(t,d):\n"
                             " return struct.pack('>I',len(d))+t+d+"
                             "struct.pack('>I',zlib.crc32(t+d))\n"
                             "w=16385\n"
                             "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+"
                             "chunk(b'IHDR',struct.pack('>IIBBBBB',w,1,8,0,0,0,0))+"
                             "chunk(b'IDAT',zlib.compress(bytes(w+1)))+chunk(b'IEND',b''))\n",
                             wide},
                            nullptr),
            0);
  const int wide_job = app.PrintJob(wide, "image/png");
  EXPECT_TRUE(wide_job == 0 || app.WaitJobState(wide_job, "aborted")) << app.JobState(wide_job);

  const std::string head = PrintJobHead(app.port());
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // what the reply starts with; "" for a connection closed unanswered
  };
  const Case cases[] = {
      {"a TLS hello (the app speaks plain HTTP)",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ""},
      {"not HTTP", std::string("\x00\x01\x02 hello\r\n\r\n", 13), ""},
      {"HTTP, not IPP", "GET /nothing-here HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404"},
      {"malformed IPP", IppPost(std::string("\x02\x00\x00\x02\x00\x00\x00\x01\x01\xff\xff", 11)),
       "HTTP/1.1 400"},
      {"truncated IPP", IppPost(head.substr(0, head.size() - 7)), "HTTP/1.1 400"},
      {"IPP, no end of attributes",
       "POST /ipp/print/r HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
       "Content-Length: 4000\r\n\r\n" +
           head,
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Exchange(app.port(), c.bytes);
    if (*c.answer == '\0') {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(c.answer, 0), 0u) << "[" << reply.substr(0, 300) << "]";
    }
    EXPECT_EQ(app.PrinterAttribute("printer-state"), "idle") << app.Log();
  }
  EXPECT_EQ(app.emulator().Control("snapshot"), "ok");
  EXPECT_TRUE(app.Receipts().empty());
}

}  // namespace
