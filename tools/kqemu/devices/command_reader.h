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
  kCounted,   // m cL cH (the KQ printers' ESC *): cL + 256 cH bytes
  kRaster,    // wL wH hL hH: h rows of (w + 7) / 8 bytes
  kDownload,  // hb nb: 8 hb rows of nb bytes
  kLength,    // L: L bytes
  kBarcode,   // m: up to a 00 when m < 65, else a count byte n and n bytes
  // The tails below are measured: the command is kept whole (prefix, parameters and tail, up to
  // the reader's limit, and its last bytes beyond), and its length worked out as it arrives.
  kWord,         // the last two parameters, nL nH: that many bytes (GS ( k, FS g 1)
  kLong,         // the last four parameters, lowest first: that many bytes (GS 8 L)
  kRasterBytes,  // xL xH yL yH: y rows of x bytes (GS v 0)
  kImages,       // n: n images, each xL xH yL yH and 8 x y bytes (FS q)
  kCharacters,   // y c1 c2: for each character from c1 to c2 its width x and y x bytes (ESC &)
  kSymbol,       // m: m <= 6 up to a 00 (at most 256 bytes); 65..79 a count n and n bytes, where
                 // CODE128 data (73) that selects no code set ({A {B {C) ends the command at n
                 // and is read again as what follows; any other m: nothing
  kColumnBytes,  // m nL nH: nL + 256 nH columns, 3 bytes each when m >= 32, else 1 (ESC *)
  kRealTime,     // n (DLE EOT): n 7 or 8 one byte more; fn (DLE DC4): fn 1, 2 two, 7 one, 8 seven
  kCutFeed,      // m (GS V): m 0, 1, 48, 49 nothing, else a feed byte n
  kTabs,         // up to a 00, at most 32 bytes (ESC D)
  kCounter,      // n (GS C): n 0/48, 2/50 two bytes, 1/49 six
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

  // `max_kept`: the most bytes of a measured command kept (the rest is read and counted).
  explicit CommandReader(std::span<const CommandShape> table, std::size_t max_kept = 1u << 20)
      : table_(table), max_kept_(max_kept) {}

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
  // Of a measured command: all its bytes as kept (prefix, parameters, tail), its length, and the
  // bytes read past its end to learn it, which the caller feeds again as what follows.
  const std::vector<std::uint8_t>& whole() const { return bytes_; }
  std::size_t size() const { return size_; }
  const std::vector<std::uint8_t>& again() const { return again_; }

 private:
  Step Finish();
  Step StartTail();
  Step Measure(std::uint8_t byte);
  Step Check();
  // How long the measured command is, from what has come: `need` bytes before asking again, and
  // `complete` when it is exactly `need` long.
  struct Length {
    std::size_t need;
    bool complete;
  };
  Length LengthOf();
  std::uint8_t At(std::size_t i) const;
  std::size_t Word(std::size_t i) const { return At(i) | (At(i + 1) << 8); }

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
  // Longest match: a shape whose prefix matched while longer ones might still.
  const CommandShape* shorter_ = nullptr;
  // The measured tails.
  std::size_t max_kept_;
  std::size_t size_ = 0;      // bytes of the command read
  std::size_t need_ = 0;      // bytes before its length is looked at again
  bool complete_ = false;     // `need_` is its length
  std::uint8_t recent_[8]{};  // its last bytes, by position modulo 8
  std::size_t item_ = 0;      // the walk over FS q images and ESC & characters
  std::size_t item_at_ = 0;
  std::vector<std::uint8_t> again_;
};

}  // namespace kqemu
