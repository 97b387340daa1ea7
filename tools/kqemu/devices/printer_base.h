// What the emulated receipt printers share: the command reader, the paper, the receipt files,
// the fault conditions that stop printing and the status flags each family reports.
#pragma once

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

class PrinterBase : public Device {
 public:
  PrinterBase(const DeviceOptions& options, std::span<const CommandShape> table, int width);

  void Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
               std::vector<std::uint8_t>& reply) override;
  void WriteOutput(const std::string& dir, bool final) override;
  bool Changed() const override { return !paper_->cut().empty(); }
  void View(ViewState& state) override;

 protected:
  // A character to print (the reader said kText).
  virtual void Text(std::uint8_t byte) = 0;
  // A complete command.
  virtual void Command(const CommandReader& reader, std::vector<std::uint8_t>& reply) = 0;
  // Called for every byte before it is parsed (the KQ7 block check).
  virtual void Byte(std::uint8_t byte) { (void)byte; }

  // Paper-out, cover-open and offline stop the printing; the bytes are still read and answered.
  bool Printing() const { return printing_; }
  void Unknown(const std::uint8_t* data, std::size_t size, std::uint64_t position);
  // Byte not understood inside a command's parameters: logged, and shown as a box.
  void BadParameter(const CommandReader& reader);
  void Note(const std::string& text) { log_->Note(text); }

  // The vertical motion unit is half a dot: line spacing and ESC J feeds are counted in it.
  void FeedUnits(int units);

  Paper& paper() { return *paper_; }
  void SetPaper(Paper* paper) { paper_ = paper; }
  const Faults& faults() const { return *faults_; }
  CommandReader& reader() { return reader_; }

  Log* log_;
  CommandReader reader_;
  Paper own_paper_;
  Paper* paper_;
  ReceiptFiles files_;
  const Faults* faults_ = nullptr;
  bool printing_ = true;
  bool told_not_printing_ = false;
  int feed_remainder_ = 0;
};

}  // namespace kqemu
