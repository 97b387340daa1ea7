#include "tools/kqemu/devices/printer_base.h"

#include "tools/kqemu/view/view_state.h"

namespace kqemu {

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

PrinterBase::PrinterBase(const DeviceOptions& options, std::span<const CommandShape> table,
                         int width)
    : log_(options.log), reader_(table), own_paper_(width), paper_(&own_paper_) {}

void PrinterBase::Receive(const std::uint8_t* data, std::size_t size, const Faults& faults,
                          std::vector<std::uint8_t>& reply) {
  faults_ = &faults;
  printing_ = !faults.Has(Fault::kPaperOut) && !faults.Has(Fault::kCoverOpen) &&
              !faults.Has(Fault::kOffline);
  for (std::size_t i = 0; i < size; ++i) {
    Byte(data[i]);
    switch (reader_.Feed(data[i])) {
      case CommandReader::Step::kPending:
        break;
      case CommandReader::Step::kText:
        if (printing_) Text(data[i]);
        break;
      case CommandReader::Step::kCommand:
        Command(reader_, reply);
        break;
      case CommandReader::Step::kUnknown:
        Unknown(reader_.unknown().data(), reader_.unknown().size(), reader_.start());
        break;
    }
    if (!printing_ && !told_not_printing_ && reader_.Idle()) {
      told_not_printing_ = true;
      Note("not printing (paper out, cover open or offline); what comes is read and dropped");
    }
    if (printing_) told_not_printing_ = false;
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
  feed_remainder_ += units;
  const int dots = feed_remainder_ / 2;
  feed_remainder_ -= dots * 2;
  if (printing_) paper_->Feed(dots);
}

void PrinterBase::WriteOutput(const std::string& dir, bool final) {
  files_.Write(dir, *paper_, final);
}

void PrinterBase::View(ViewState& state) {
  state.kind = ViewState::Kind::kPrinter;
  state.switches = PrinterSwitches();
  state.paper = paper_->Current();
  state.receipts = files_.written() + static_cast<int>(paper_->cut().size());
}

}  // namespace kqemu
