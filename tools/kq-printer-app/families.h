// The printer families the app drives, each through the library's own calls for it: its width
// and resolution, how it prints a picture and a line of text, how it cuts and what its status
// query says. The caller holds the library lock and has the port open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kqapp {

// A page in black and white: one bit a dot, the leftmost in the high bit of its byte.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;
  int Stride() const { return (width + 7) / 8; }
  bool Dot(int x, int y) const {
    return (bits[static_cast<std::size_t>(y) * Stride() + x / 8] & (0x80 >> (x % 8))) != 0;
  }
};

// What a status query found, as IPP names it.
enum Condition : unsigned {
  kMediaEmpty = 1,
  kMediaLow = 2,
  kCoverOpen = 4,
  kOffline = 8,
  kOtherError = 16,
  kDrawerOpen = 32,  // reported beside the printer state, not as a fault
};
// Conditions under which nothing can print: the printer is stopped and jobs wait.
constexpr unsigned kStopping = kMediaEmpty | kCoverOpen | kOffline | kOtherError;

struct Family {
  const char* name;
  const char* make_and_model;
  int dots;     // printable width in dots
  int roll_mm;  // the roll it takes
  int columns;  // characters of its text font on a line
  bool has_status;
  bool full_width;  // prints across the whole roll, no margins
  int narrow_dots;  // printable width on a 58 mm roll, 0 when it takes none
};

class FamilyDriver {
 public:
  explicit FamilyDriver(const Family& family) : family_(family) {}
  virtual ~FamilyDriver() = default;
  const Family& family() const { return family_; }

  virtual void Begin(int port) = 0;
  // A picture exactly family().dots wide. `scratch` is a folder the driver may write to. False
  // when the library's call did not send it.
  virtual bool Picture(int port, const Bitmap& page, const std::string& scratch) = 0;
  virtual void TextLine(int port, const std::string& cp1252) = 0;
  virtual void Cut(int port) = 0;
  // The Condition bits; kOffline when the printer did not answer.
  virtual unsigned Status(int port) = 0;

 private:
  const Family& family_;
};

// The families by name (kq71, kq7, kq3, kq9, escpos); null for another name.
const Family* FindFamily(const std::string& name);
const std::vector<Family>& Families();
// A driver for the family, for one job or one status query.
std::unique_ptr<FamilyDriver> MakeDriver(const Family& family);

}  // namespace kqapp
