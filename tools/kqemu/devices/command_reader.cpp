#include "tools/kqemu/devices/command_reader.h"

#include <algorithm>

namespace kqemu {
namespace {

// Longest text tail kept for a NUL- or CR-terminated command; the rest is read and dropped.
constexpr std::size_t kMaxText = 4096;
// Most image bytes kept of one command: more than any picture the printers take. The rest is
// read and counted, so that the stream stays in step, but not kept.
constexpr std::size_t kMaxData = std::size_t{1} << 20;

}  // namespace

void CommandReader::Abandon() {
  shape_ = nullptr;
  bytes_.clear();
  data_.clear();
  counting_ = barcode_count_ = false;
  finished_ = false;
  want_ = 0;
}

CommandReader::Step CommandReader::Finish() {
  finished_ = true;
  return Step::kCommand;
}

CommandReader::Step CommandReader::StartTail() {
  counting_ = true;
  const std::uint8_t* p = bytes_.data() + shape_->prefix_size;
  want_ = 0;
  switch (shape_->tail) {
    case Tail::kNone:
      return Finish();
    case Tail::kColumns:
      want_ = (p[1] + 256u * p[2]) * (p[0] >= 32 ? 3u : 1u);
      break;
    case Tail::kRaster:
      want_ = static_cast<std::size_t>((p[0] + 256u * p[1] + 7) / 8) * (p[2] + 256u * p[3]);
      break;
    case Tail::kDownload:
      want_ = 8u * p[0] * p[1];
      break;
    case Tail::kLength:
      want_ = p[0];
      break;
    case Tail::kBarcode:
      barcode_count_ = p[0] >= 65;
      return Step::kPending;
    case Tail::kUntilNul:
    case Tail::kUntilCr:
      return Step::kPending;
  }
  if (want_ == 0) return Finish();
  got_ = 0;
  data_.reserve(std::min(want_, kMaxData));
  return Step::kPending;
}

CommandReader::Step CommandReader::Feed(std::uint8_t byte) {
  const std::uint64_t here = position_++;
  if (finished_) Abandon();
  if (shape_ == nullptr && bytes_.empty()) {
    start_ = here;
    // Commands start with a control byte; everything else is a character.
    if (byte >= 0x20) return Step::kText;
  }
  if (shape_ == nullptr) {
    bytes_.push_back(byte);
    bool longer = false;
    for (const CommandShape& s : table_) {
      if (s.prefix_size < bytes_.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < bytes_.size(); ++i) match = match && s.prefix[i] == bytes_[i];
      if (!match) continue;
      if (s.prefix_size == bytes_.size()) {
        shape_ = &s;
      } else {
        longer = true;
      }
    }
    if (shape_ == nullptr) {
      if (longer) return Step::kPending;
      finished_ = true;  // bytes_ holds the run not understood until the next Feed
      return Step::kUnknown;
    }
    if (shape_->params == 0) return StartTail();
    return Step::kPending;
  }
  if (!counting_) {
    bytes_.push_back(byte);
    if (bytes_.size() < static_cast<std::size_t>(shape_->prefix_size) + shape_->params)
      return Step::kPending;
    return StartTail();
  }
  switch (shape_->tail) {
    case Tail::kUntilNul:
    case Tail::kUntilCr: {
      const std::uint8_t end = shape_->tail == Tail::kUntilNul ? 0x00 : 0x0D;
      if (byte == end) return Finish();
      if (data_.size() < kMaxText) data_.push_back(byte);
      return Step::kPending;
    }
    case Tail::kBarcode:
      if (barcode_count_) {
        barcode_count_ = false;
        want_ = byte;
        return want_ == 0 ? Finish() : Step::kPending;
      }
      if (bytes_[shape_->prefix_size] < 65) {
        if (byte == 0x00) return Finish();
        if (data_.size() < kMaxText) data_.push_back(byte);
        return Step::kPending;
      }
      data_.push_back(byte);
      return data_.size() >= want_ ? Finish() : Step::kPending;
    default:
      if (data_.size() < kMaxData) data_.push_back(byte);
      return ++got_ >= want_ ? Finish() : Step::kPending;
  }
}

}  // namespace kqemu
