// What the emulated receipt printers share: the paper, the receipt files, the fault conditions
// that stop printing, the drawer, the live view, the status flags each family reports, and the
// table-driven command reader most of them read their input with.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/kqemu/devices/command_reader.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/paper.h"

namespace kqemu {

// The status byte of the ESC v families (KQ9, KQ71).
constexpr std::uint8_t kStatusPaperLow = 0x01;
constexpr std::uint8_t kStatusPaperOut = 0x04;
constexpr std::uint8_t kStatusOffline = 0x08;
constexpr std::uint8_t kStatusDrawerOpen = 0x10;
constexpr std::uint8_t kStatusCoverOpen = 0x20;

std::uint8_t StatusByte(const Faults& faults);
// The status text of the P20 and KQ7 families: "OK", or two letters a condition in this order:
// PE paper out, PL paper low, CO cover open, DO drawer open, OF offline (at most 10 letters).
std::string StatusText(const Faults& faults);

// What every emulated receipt printer has: its paper, the receipt files, the faults that stop
// the printing, a drawer on its port, and what the live view shows of all that.
class ReceiptPrinter : public Device {
 public:
  // `width` in dots, with `margin` blank dots beside the print area left and right.
  ReceiptPrinter(const DeviceOptions& options, int width, int margin = 0);

  void WriteOutput(const std::string& dir, bool final) override;
  bool Changed() const override { return files_.held() > 0 || !paper_->cut().empty(); }
  void View(ViewState& state) override;
  void Tick(const Faults& faults, std::vector<std::uint8_t>& reply) override;

 protected:
  // Takes the faults a Receive comes with: paper-out, cover-open and offline stop the printing;
  // the bytes are still read and answered.
  void TakeFaults(const Faults& faults);
  bool Printing() const { return printing_; }
  // Says once, until the printing goes on, that what comes is dropped.
  void NotPrinting();
  void Note(const std::string& text) { log_->Note(text); }
  // Encodes the sheets cut so far (the printer cuts a receipt past its longest by itself), so
  // that a host feeding paper between two writes of the files keeps no more than their files.
  void HoldCut() {
    if (!paper_->cut().empty()) files_.Hold(*paper_);
  }
  // A pulse on the drawer's pin (2 or 5): the drawer stands open for --drawer-close-after
  // seconds, as the status answers and the live view show.
  void KickDrawer(int pin, int on_ms, int off_ms);
  // Kicked and not closed yet, or held open by the drawer-open fault.
  bool DrawerOpen() const;
  bool Has(Fault fault) const { return faults_ != nullptr && faults_->Has(fault); }

  Paper& paper() { return *paper_; }
  void SetPaper(Paper* paper) { paper_ = paper; }
  const Faults& faults() const { return *faults_; }

  Log* log_;
  Paper own_paper_;
  Paper* paper_;
  ReceiptFiles files_;
  const Faults* faults_ = nullptr;
  bool printing_ = true;
  bool told_not_printing_ = false;

 private:
  const double drawer_close_after_;
  bool drawer_kicked_ = false;
  std::chrono::steady_clock::time_point drawer_closes_{};
};

// A receipt printer whose input a CommandReader splits by a table of command shapes.
class PrinterBase : public ReceiptPrinter {
 public:
  PrinterBase(const DeviceOptions& options, std::span<const CommandShape> table, int width);

  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               std::vector<std::uint8_t>& reply) override;

 protected:
  // A character to print (the reader said kText).
  virtual void Text(std::uint8_t byte) = 0;
  // A complete command.
  virtual void Command(const CommandReader& reader, std::vector<std::uint8_t>& reply) = 0;
  // Called for every byte before it is parsed (the KQ7 block check).
  virtual void Byte(std::uint8_t byte) { (void)byte; }

  void Unknown(const std::uint8_t* data, std::size_t size, std::uint64_t position);
  // Byte not understood inside a command's parameters: logged, and shown as a box.
  void BadParameter(const CommandReader& reader);

  // The vertical motion unit is half a dot: line spacing and ESC J feeds are counted in it.
  void FeedUnits(int units);

  CommandReader& reader() { return reader_; }

  CommandReader reader_;
  int feed_remainder_ = 0;
};

}  // namespace kqemu
