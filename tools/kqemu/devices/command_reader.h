// Splits a printer's input stream into text bytes and commands, by a table of command shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kqemu {

// What follows a command's fixed parameter bytes.
enum class Tail : std::uint8_t {
  kNone,
  kUntilNul,  // bytes up to a 00 (not kept)
  kUntilCr,   // bytes up to a 0D (not kept)
  kColumns,   // ESC * m nL nH: nL + 256 nH columns, 3 bytes each when m >= 32, else 1
  kRaster,    // wL wH hL hH: h rows of (w + 7) / 8 bytes
  kDownload,  // hb nb: 8 hb rows of nb bytes
  kLength,    // L: L bytes
  kBarcode,   // m: up to a 00 when m < 65, else a count byte n and n bytes
};

struct CommandShape {
  std::uint8_t prefix[3];
  std::uint8_t prefix_size;
  std::uint8_t params;  // fixed parameter bytes after the prefix
  Tail tail;
  int op;  // the model's own command number
};

class CommandReader {
 public:
  enum class Step { kPending, kText, kCommand, kUnknown };

  explicit CommandReader(std::span<const CommandShape> table) : table_(table) {}

  // Feeds one byte. kText: `byte` is a character to print. kCommand: shape(), params() and
  // data() describe a complete command. kUnknown: unknown() holds the bytes not understood.
  Step Feed(std::uint8_t byte);

  const CommandShape& shape() const { return *shape_; }
  const std::uint8_t* params() const { return bytes_.data() + shape_->prefix_size; }
  // The tail; of a counted tail at most its first megabyte.
  const std::vector<std::uint8_t>& data() const { return data_; }
  const std::vector<std::uint8_t>& unknown() const { return bytes_; }
  // The stream position of the first byte of the last command or unknown run.
  std::uint64_t start() const { return start_; }
  bool Idle() const { return finished_ || (bytes_.empty() && shape_ == nullptr); }
  // Drops a command in progress (a reset, or an idle hook answering the short form).
  void Abandon();
  // The bytes of the command in progress.
  const std::vector<std::uint8_t>& pending() const { return bytes_; }

 private:
  Step Finish();
  Step StartTail();

  std::span<const CommandShape> table_;
  const CommandShape* shape_ = nullptr;
  std::vector<std::uint8_t> bytes_;  // prefix and parameters (or the unknown run)
  std::vector<std::uint8_t> data_;   // the tail
  std::size_t want_ = 0;             // tail bytes of the counted tails
  std::size_t got_ = 0;              // of which arrived
  bool counting_ = false;
  bool barcode_count_ = false;  // kBarcode with m >= 65 waits for the count byte
  std::uint64_t position_ = 0;
  std::uint64_t start_ = 0;
  bool finished_ = false;  // the last Feed returned a command or an unknown run
};

}  // namespace kqemu
