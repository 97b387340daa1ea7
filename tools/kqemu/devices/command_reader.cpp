#include "tools/kqemu/devices/command_reader.h"

#include <algorithm>

namespace kqemu {
namespace {

// Longest text tail kept for a NUL- or CR-terminated command; the rest is read and dropped.
constexpr std::size_t kMaxText = 4096;
// Most image bytes kept of one command: more than any picture the printers take. The rest is
// read and counted, so that the stream stays in step, but not kept.
constexpr std::size_t kMaxData = std::size_t{1} << 20;

bool Measured(Tail tail) { return tail >= Tail::kWord; }

}  // namespace

void CommandReader::Abandon() {
  shape_ = shorter_ = nullptr;
  bytes_.clear();
  data_.clear();
  again_.clear();
  counting_ = barcode_count_ = false;
  finished_ = false;
  want_ = 0;
  size_ = need_ = item_ = item_at_ = 0;
  complete_ = false;
}

std::uint8_t CommandReader::At(std::size_t i) const {
  return i < bytes_.size() ? bytes_[i] : recent_[i % sizeof recent_];
}

CommandReader::Length CommandReader::LengthOf() {
  const std::size_t p = shape_->prefix_size, q = p + shape_->params;
  switch (shape_->tail) {
    case Tail::kWord:
      return {q + Word(q - 2), true};
    case Tail::kLong:
      return {q + (At(q - 4) | (At(q - 3) << 8) | (At(q - 2) << 16) |
                   (static_cast<std::size_t>(At(q - 1)) << 24)),
              true};
    case Tail::kRasterBytes:
      return {q + Word(q - 4) * Word(q - 2), true};
    case Tail::kColumnBytes:
      return {q + Word(q - 2) * (At(q - 3) >= 32 ? 3 : 1), true};
    case Tail::kImages:
      // Each image's header is read as it arrives: past what is kept, it is among the last bytes.
      if (item_at_ == 0) item_at_ = q;
      for (; item_ < At(q - 1); ++item_) {
        if (size_ < item_at_ + 4) return {item_at_ + 4, false};
        item_at_ += 4 + 8 * Word(item_at_) * Word(item_at_ + 2);
      }
      return {item_at_, true};
    case Tail::kCharacters: {
      const int count = At(q - 1) - At(q - 2) + 1;
      if (item_at_ == 0) item_at_ = q;
      for (; static_cast<int>(item_) < count; ++item_) {
        if (size_ < item_at_ + 1) return {item_at_ + 1, false};
        item_at_ += 1 + static_cast<std::size_t>(At(q - 3)) * At(item_at_);
      }
      return {item_at_, true};
    }
    case Tail::kSymbol: {
      const int m = At(q - 1);
      if (m <= 6) {
        if ((size_ > q && At(size_ - 1) == 0) || size_ >= q + 256) return {size_, true};
        return {size_ + 1, false};
      }
      if (m < 65 || m > 79) return {q, true};
      if (size_ < q + 1) return {q + 1, false};
      const std::size_t n = At(q);
      if (m != 73 || n == 0) return {q + 1 + n, true};
      if (n < 2) return {q + 1, true};
      if (size_ < q + 3) return {q + 3, false};
      if (At(q + 1) != '{' || At(q + 2) < 'A' || At(q + 2) > 'C') return {q + 1, true};
      return {q + 1 + n, true};
    }
    case Tail::kRealTime: {
      const int n = At(q - 1);
      if (At(1) == 0x04) return {q + (n == 7 || n == 8 ? 1 : 0), true};
      return {q + (n == 1 || n == 2 ? 2 : n == 7 ? 1 : n == 8 ? 7 : 0), true};
    }
    case Tail::kCutFeed: {
      const int m = At(q - 1);
      return {q + (m == 0 || m == 1 || m == 48 || m == 49 ? 0 : 1), true};
    }
    case Tail::kTabs:
      if ((size_ > q && At(size_ - 1) == 0) || size_ >= q + 33) return {size_, true};
      return {size_ + 1, false};
    case Tail::kCounter: {
      const int n = At(q - 1);
      if (n == 0 || n == '0' || n == 2 || n == '2') return {q + 2, true};
      return {q + (n == 1 || n == '1' ? 6 : 0), true};
    }
    default:
      return {q, true};
  }
}

CommandReader::Step CommandReader::Measure(std::uint8_t byte) {
  ++size_;
  if (bytes_.size() < max_kept_) bytes_.push_back(byte);
  recent_[(size_ - 1) % sizeof recent_] = byte;
  return Check();
}

CommandReader::Step CommandReader::Check() {
  if (size_ < need_) return Step::kPending;
  if (!complete_) {
    const Length length = LengthOf();
    need_ = length.need;
    complete_ = length.complete;
    if (size_ < need_ || !complete_) return Step::kPending;
  }
  if (size_ > need_) {
    // Read past the command's end to learn it: given back, to be read as what follows.
    again_.assign(bytes_.begin() + static_cast<long>(need_), bytes_.end());
    bytes_.resize(need_);
    position_ -= size_ - need_;
    size_ = need_;
  }
  return Finish();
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
    case Tail::kCounted:
      want_ = p[1] + 256u * p[2];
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
    default:  // the measured tails do not come here
      return Finish();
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
    const CommandShape* exact = nullptr;
    for (const CommandShape& s : table_) {
      if (s.prefix_size < bytes_.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < bytes_.size(); ++i) match = match && s.prefix[i] == bytes_[i];
      if (!match) continue;
      if (s.prefix_size == bytes_.size()) {
        exact = &s;
      } else {
        longer = true;
      }
    }
    // The longest prefix wins: a shape that matched while longer ones might still is taken
    // once none does, with the bytes after its prefix as its first parameters.
    if (exact != nullptr && longer) {
      shorter_ = exact;
      return Step::kPending;
    }
    if (exact == nullptr && longer) return Step::kPending;
    shape_ = exact != nullptr ? exact : shorter_;
    shorter_ = nullptr;
    if (shape_ == nullptr) {
      finished_ = true;  // bytes_ holds the run not understood until the next Feed
      return Step::kUnknown;
    }
    if (Measured(shape_->tail)) {
      size_ = bytes_.size();
      for (std::size_t i = 0; i < size_; ++i) recent_[i % sizeof recent_] = bytes_[i];
      need_ = static_cast<std::size_t>(shape_->prefix_size) + shape_->params;
      complete_ = false;
      return Check();
    }
    if (bytes_.size() >= static_cast<std::size_t>(shape_->prefix_size) + shape_->params)
      return StartTail();
    return Step::kPending;
  }
  if (Measured(shape_->tail)) return Measure(byte);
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
