/*
 * Carries out the work receipt printers share whatever their command set. Receive stores the fault
 * state first, then passes each byte through the Byte hook and the command reader, whose verdict
 * leads to Text, Command or Unknown. What they print collects on the current paper, from which
 * WriteOutput and View take their pictures. Faults stop the printing but not the parsing, so
 * settings and status requests still reach the device.
 */
#include "tools/kqemu/devices/printer_base.h"

#include "tools/kqemu/view/view_state.h"

namespace kqemu {

// Conditions combine as bits: paper low with the drawer open gives 0x01 | 0x10 = 0x11, and no
// fault gives 0.
std::uint8_t StatusByte(const Faults& faults) {
  std::uint8_t b = 0;
  if (faults.Has(Fault::kPaperLow)) b |= kStatusPaperLow;
  if (faults.Has(Fault::kPaperOut)) b |= kStatusPaperOut;
  if (faults.Has(Fault::kOffline)) b |= kStatusOffline;
  if (faults.Has(Fault::kDrawerOpen)) b |= kStatusDrawerOpen;
  if (faults.Has(Fault::kCoverOpen)) b |= kStatusCoverOpen;
  return b;
}

std::string StatusText(const Faults& faults) {
  std::string text;
  if (faults.Has(Fault::kPaperOut)) text += "PE";
  if (faults.Has(Fault::kPaperLow)) text += "PL";
  if (faults.Has(Fault::kCoverOpen)) text += "CO";
  if (faults.Has(Fault::kDrawerOpen)) text += "DO";
  if (faults.Has(Fault::kOffline)) text += "OF";
  return text.empty() ? "OK" : text;
}

ReceiptPrinter::ReceiptPrinter(const DeviceOptions& options, int width, int margin)
    : log_(options.log),
      own_paper_(width, margin),
      paper_(&own_paper_),
      drawer_close_after_(options.drawer_close_after) {}

// Keeps a pointer, not a copy, so the caller's object must outlive every later use of faults(). It
// has to run before any Command that reads them.
void ReceiptPrinter::TakeFaults(const Faults& faults) {
  faults_ = &faults;
  printing_ = !faults.Has(Fault::kPaperOut) && !faults.Has(Fault::kCoverOpen) &&
              !faults.Has(Fault::kOffline);
  if (printing_) told_not_printing_ = false;
}

void ReceiptPrinter::NotPrinting() {
  if (told_not_printing_) return;
  told_not_printing_ = true;
  Note("not printing (paper out, cover open or offline); what comes is read and dropped");
}

void ReceiptPrinter::KickDrawer(int pin, int on_ms, int off_ms) {
  // Only the lowest bit counts: 0 and 2 give pin 2, 1 gives pin 5.
  const int pin_number = (pin & 1) ? 5 : 2;
  Note("drawer kick on pin " + std::to_string(pin_number) + " (" + std::to_string(on_ms) +
       " ms on, " + std::to_string(off_ms) + " ms off): drawer open");
  drawer_kicked_ = true;
  // A second kick while the drawer is open restarts the full delay.
  drawer_closes_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(drawer_close_after_));
}

bool ReceiptPrinter::DrawerOpen() const { return drawer_kicked_ || Has(Fault::kDrawerOpen); }

void ReceiptPrinter::Tick(const Faults& faults, std::vector<std::uint8_t>& reply) {
  (void)reply;
  // Refreshes the faults but leaves printing_ as the last Receive set it.
  faults_ = &faults;
  if (drawer_kicked_ && std::chrono::steady_clock::now() >= drawer_closes_) {
    drawer_kicked_ = false;
    Note("drawer closed");
  }
}

void ReceiptPrinter::WriteOutput(const std::string& dir, bool final) {
  files_.Write(dir, *paper_, final);
}

void ReceiptPrinter::View(ViewState& state) {
  state.kind = ViewState::Kind::kPrinter;
  state.switches = PrinterSwitches();
  state.paper = paper_->Current();
  state.receipts = files_.written() + files_.held() + static_cast<int>(paper_->cut().size());
  state.drawer_open = DrawerOpen();
}

PrinterBase::PrinterBase(const DeviceOptions& options, std::span<const CommandShape> table,
                         int width)
    : ReceiptPrinter(options, width), reader_(table) {}

void PrinterBase::Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
                          std::vector<std::uint8_t>& reply) {
  TakeFaults(faults);
  for (std::size_t i = 0; i < size; ++i) {
    Byte(data[i]);
    switch (reader_.Feed(data[i])) {
      case CommandReader::Step::kPending:
        break;
      case CommandReader::Step::kText:
        // Text is held back here, but commands run regardless, so a Command that prints must ask
        // Printing() itself.
        if (printing_) Text(data[i]);
        break;
      case CommandReader::Step::kCommand:
        Command(reader_, reply);
        break;
      case CommandReader::Step::kUnknown:
        Unknown(reader_.unknown().data(), reader_.unknown().size(), reader_.start());
        break;
    }
    // Waits for the reader to be idle, so the note does not come in the middle of a command.
    if (!printing_ && reader_.Idle()) NotPrinting();
  }
}

void PrinterBase::Unknown(const std::uint8_t* data, std::size_t size, std::uint64_t position) {
  log_->Unknown(position, data, size);
  if (printing_) paper_->UnknownBox();
}

void PrinterBase::BadParameter(const CommandReader& reader) {
  const std::vector<std::uint8_t>& bytes = reader.unknown();
  Unknown(bytes.data(), bytes.size(), reader.start());
}

void PrinterBase::FeedUnits(int units) {
  // The odd half dot carries over: 5 units feed 2 dots and keep 1, and the next 5 make 6 and feed
  // 3.
  feed_remainder_ += units;
  const int dots = feed_remainder_ / 2;
  feed_remainder_ -= dots * 2;
  if (printing_) paper_->Feed(dots);
}

}  // namespace kqemu
