// The escpos printer's stream: every byte goes to the real-time commands first (DLE EOT, ENQ,
// DC4 act the moment they arrive, wherever they are), then to the command reader, which splits
// it by the command table into text and commands for the handlers of each group.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "tools/kqemu/devices/escpos/escpos_printer.h"
#include "tools/kqemu/render/paper.h"

namespace kqemu::escpos {
namespace {

// The reader's table: the rows' shapes, each naming its row.
const std::vector<CommandShape>& Shapes() {
  static const std::vector<CommandShape> shapes = [] {
    std::vector<CommandShape> out;
    const std::vector<Row>& rows = CommandTable();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out.push_back({{r.prefix[0], r.prefix[1], r.prefix[2]},
                     r.prefix_size,
                     r.params,
                     r.tail,
                     static_cast<int>(i)});
    }
    return out;
  }();
  return shapes;
}

int PrintWidth(const DeviceOptions& options) { return options.width > 0 ? options.width : 576; }

}  // namespace

std::string KindName(const Bytes& c) {
  static const std::map<std::uint8_t, const char*> kPrefix = {
      {kEsc, "ESC"}, {kGs, "GS"}, {kFs, "FS"}, {kDle, "DLE"}};
  std::string name = kPrefix.at(c[0]);
  auto byte = [](std::uint8_t b) {
    if (b > 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", b);
    return std::string(hex);
  };
  // Appended in two steps: g++ -O3 takes `" " + byte(...)` for an overlapping copy.
  if (c.size() > 1) name.append(1, ' ').append(byte(c[1]));
  if (c.size() > 2 && (c[1] == '(' || c[1] == '8' || c[0] == kDle))
    name.append(1, ' ').append(byte(c[2]));
  return name;
}

EscposPrinter::EscposPrinter(const DeviceOptions& options)
    : ReceiptPrinter(options, PrintWidth(options) + 2 * kPaperMargin, kPaperMargin),
      width_(PrintWidth(options)),
      reader_(Shapes(), kMaxKept) {
  ResetModes();
}

void EscposPrinter::Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
                            Bytes& reply) {
  TakeFaults(faults);
  pending_reply_ = &reply;
  for (std::size_t i = 0; i < size; ++i, ++position_) {
    const bool carried = RealTime(data[i], !reader_.Idle());
    Read(data[i], carried);
    HoldCut();
  }
  AutomaticStatus(faults, reply);
}

// A new host: the command it was in the middle of is gone with the old one, and the printer
// reads on from its last whole command with the settings that had.
void EscposPrinter::NewConnection() {
  reader_.Abandon();
  realtime_.clear();
  kanji_first_ = false;
}

void EscposPrinter::Tick(const Faults& faults, Bytes& reply) {
  ReceiptPrinter::Tick(faults, reply);
  AutomaticStatus(faults, reply);
}

void EscposPrinter::WriteOutput(const std::string& dir, bool final) {
  // Paper fed after the last cut with nothing on it is no receipt.
  if (final) {
    const Canvas uncut = paper_->Current();
    final = std::any_of(uncut.bits().begin(), uncut.bits().end(), [](auto b) { return b != 0; });
  }
  files_.Write(dir, *paper_, final);
}

// DLE EOT, DLE ENQ and DLE DC4 act the moment they arrive, also inside another command's data
// (where their bytes stay that data): a host asks for the status while an image is on its way.
// True when `byte` goes on with such a command that began inside a command's data.
bool EscposPrinter::RealTime(std::uint8_t byte, bool in_data) {
  if (!realtime_.empty()) {
    realtime_.push_back(byte);
    std::size_t need = 0;
    if (realtime_.size() == 2) {
      if (byte == kEot || byte == kEnq || byte == kDc4) return realtime_in_data_;
    } else if (realtime_.size() >= 3) {
      const int n = realtime_[2];
      need = realtime_[1] == kEnq   ? 3
             : realtime_[1] == kEot ? (n == 7 || n == 8 ? 4 : 3)
             : n == 1 || n == 2     ? 5
             : n == 7               ? 4
             : n == 8               ? 10
                                    : 3;
      const bool carried = realtime_in_data_;
      if (realtime_.size() >= need) {
        RealTimeCommand();
        realtime_.clear();
      }
      return carried;
    }
    realtime_.clear();
  }
  if (byte == kDle) {
    realtime_.assign(1, byte);
    realtime_in_data_ = in_data;
    realtime_start_ = position_;
  }
  return false;
}

// `carried`: the byte belongs to a real-time command begun inside the data before (and has been
// acted on); at the top of the stream it is nothing more.
void EscposPrinter::Read(std::uint8_t byte, bool carried) {
  if (carried && reader_.Idle()) return;
  switch (reader_.Feed(byte)) {
    case CommandReader::Step::kPending:
      return;
    case CommandReader::Step::kText:
      return Text(byte);
    case CommandReader::Step::kUnknown:
      return NotUnderstood(reader_.unknown());
    case CommandReader::Step::kCommand: {
      command_start_ = reader_.start();
      command_size_ = std::max(reader_.size(), reader_.whole().size());
      // A command can end before the bytes read to learn its length (GS k with CODE128 data
      // that selects no code set): those are read again, as what follows it.
      const Bytes again = reader_.again();
      const Row& row = CommandTable()[static_cast<std::size_t>(reader_.shape().op)];
      if (reader_.size() > reader_.whole().size()) {
        SkipWhy("too large to keep");
      } else {
        (this->*row.handler)(reader_.whole());
      }
      for (const std::uint8_t b : again) Read(b, false);
      return;
    }
  }
}

// A control code of no meaning here is skipped (one byte long, like all of them); bytes that
// start as a command but are none are reported, marked in the margin beside the line they came
// in (which they leave as it is), and the printer reads on after them.
void EscposPrinter::NotUnderstood(const Bytes& bytes) {
  const std::uint8_t first = bytes[0];
  if (bytes.size() == 1 && first != kEsc && first != kGs && first != kFs && first != kDle) {
    char kind[16];
    std::snprintf(kind, sizeof kind, "control %02X", first);
    return Skipped(kind, reader_.start(), 1, "");
  }
  log_->Unknown(reader_.start(), bytes.data(), bytes.size());
  if (Printing()) marked_ = true;
}

void EscposPrinter::Skip(const Bytes& c) {
  (void)c;
  SkipWhy("");
}

// The command read is one this printer does not act on (or not with these parameters).
void EscposPrinter::SkipWhy(const std::string& why) {
  Skipped(KindName(reader_.whole()), command_start_, command_size_, why);
}

void EscposPrinter::Skipped(const std::string& kind, std::uint64_t start, std::size_t size,
                            const std::string& why) {
  if (!skipped_kinds_.insert(kind).second) return;
  Note("skipped at byte " + std::to_string(start) + ": " + kind + " (" + std::to_string(size) +
       (size == 1 ? " byte)" : " bytes)") + (why.empty() ? "" : ": " + why));
}

std::unique_ptr<Device> MakeEscpos(const DeviceOptions& options) {
  return std::make_unique<EscposPrinter>(options);
}

}  // namespace kqemu::escpos

namespace kqemu {
KQEMU_DEVICE(escpos, "generic ESC/POS receipt printer, 80 mm (--width 384: 58 mm)",
             escpos::MakeEscpos);
}  // namespace kqemu
