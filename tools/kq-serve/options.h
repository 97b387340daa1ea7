// kq-serve's command line and its --config file (the same options, one a line).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kqserve {

struct DeviceOption {
  std::string name;      // as the URLs name it: /v1/devices/NAME
  std::string port;      // COM1..COM9, LPT1..LPT4
  int index = 0;         // the library's port index: 1..9, 10..13
  std::string family;    // vfd, lcd, d304, p20, kq3, kq7, kq71, kq9, drawer
  std::string settings;  // line settings, "9600,N,8,1" when not given
};

struct Options {
  std::string listen = "127.0.0.1:8910";  // [HOST:]PORT
  std::vector<DeviceOption> devices;
  std::vector<std::pair<std::string, std::string>> maps;  // port name, device (KQ_COMn)
  std::vector<std::string> origins;                       // allowed Origins, lower case
  std::string token_file;                                 // empty: the default place
  int poll_ms = 1000;
  // How long a client has to send a whole request, 10 s. Only the project's tests shorten it,
  // with --test-header-time MS, which --help does not list: the limits on slow clients are then
  // seen at work in a fraction of a second.
  std::chrono::milliseconds header_time{10000};
  // The poll interval counted on a clock that stands still and moves only when standard input
  // says "advance MS" (--test-clock, for the project's tests, not listed by --help either): a
  // test then sees each poll come at its interval by what the devices are asked, not by waiting.
  bool test_clock = false;
};

// The usage text.
const char* Usage();

// Reads the arguments (without the program's name); a --config FILE is read where it stands.
// False with a message naming the bad option.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// "COM2" -> 2, "LPT1" -> 10, with the environment variable that names its device; 0 if neither.
int PortIndex(const std::string& name, std::string* variable);

}  // namespace kqserve
