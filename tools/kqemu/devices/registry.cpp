// The table of device models, the fault names and the log of bytes not understood.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "tools/kqemu/devices/device.h"

namespace kqemu {
namespace {

struct Entry {
  std::string description;
  DeviceFactory factory;
};

// Built on first use, so that registrations from any file's static initialisers find it.
std::map<std::string, Entry, std::less<>>& Table() {
  static std::map<std::string, Entry, std::less<>> table;
  return table;
}

constexpr std::array<std::string_view, static_cast<unsigned>(Fault::kCount)> kFaultNames = {
    "paper-out", "paper-low", "cover-open", "drawer-open",
    "offline",   "silent",    "cts-off",    "bad-checksum",
};

}  // namespace

std::string_view FaultName(Fault fault) { return kFaultNames[static_cast<unsigned>(fault)]; }

bool FaultFromName(std::string_view name, Fault& fault) {
  for (unsigned i = 0; i < kFaultNames.size(); ++i) {
    if (kFaultNames[i] == name) {
      fault = static_cast<Fault>(i);
      return true;
    }
  }
  return false;
}

DeviceRegistration::DeviceRegistration(const char* name, const char* description,
                                       DeviceFactory factory) {
  Table()[name] = Entry{description, factory};
}

std::unique_ptr<Device> MakeDevice(std::string_view name, const DeviceOptions& options) {
  auto it = Table().find(name);
  if (it == Table().end()) return nullptr;
  return it->second.factory(options);
}

std::vector<std::string> DeviceNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : Table()) {
    std::string line = name;
    line.resize(std::max<std::size_t>(line.size() + 2, 8), ' ');
    names.push_back(line + entry.description);
  }
  return names;
}

namespace {
// Bytes of a run shown in its line; the rest is counted.
constexpr std::size_t kShownBytes = 32;
// Lines written at once before the rate limit applies, and the lines a second after that.
constexpr double kBurstLines = 200;
constexpr double kLinesPerSecond = 20;
}  // namespace

void Log::Unknown(std::uint64_t position, const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  for (std::size_t i = 0; i < size && i < kShownBytes; ++i) {
    bytes += ' ';
    bytes += kHex[data[i] >> 4];
    bytes += kHex[data[i] & 15];
  }
  if (size > kShownBytes) bytes += " ... (" + std::to_string(size) + " bytes)";
  if (bytes == last_bytes_) {
    ++repeats_;
    repeat_end_ = position + size;
    return;
  }
  FlushRepeats();
  last_bytes_ = bytes;
  Emit("kqemu: " + device_ + ": not understood at byte " + std::to_string(position) + ":" + bytes);
}

void Log::Note(const std::string& text) {
  FlushRepeats();
  last_bytes_.clear();
  Emit("kqemu: " + device_ + ": " + text);
}

void Log::FlushRepeats() {
  if (repeats_ == 0) return;
  const std::uint64_t count = repeats_;
  repeats_ = 0;
  Emit("kqemu: " + device_ + ": the same " + std::to_string(count) + " more time" +
       (count == 1 ? "" : "s") + ", up to byte " + std::to_string(repeat_end_));
}

void Log::Finish() {
  tokens_ = kBurstLines;
  FlushRepeats();
  if (dropped_ > 0) Note("end of the log");
}

bool Log::Admit() {
  const auto now = std::chrono::steady_clock::now();
  if (tokens_ < 0) {
    tokens_ = kBurstLines;
  } else {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(kBurstLines, tokens_ + seconds * kLinesPerSecond);
  }
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

namespace {

// Host bytes copied into a line (barcode data, command text) are shown, not passed on: control
// bytes, DEL, the backslash and every byte from 80 up are written as \xNN, so that no line holds
// an escape sequence or a line end of the host's, and every line is plain ASCII.
std::string Shown(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

void Log::Emit(const std::string& raw) {
  const std::string line = Shown(raw);
  if (!Admit()) {
    ++dropped_;
    return;
  }
  std::string text = line;
  if (dropped_ > 0) {
    text = "kqemu: " + device_ + ": " + std::to_string(dropped_) + " line" +
           (dropped_ == 1 ? "" : "s") + " left out (too many)\n" + line;
    dropped_ = 0;
  }
  ++written_;
  recent_.push_back(line);
  if (recent_.size() > kRecent) recent_.pop_front();
  if (lines_ != nullptr) lines_->push_back(line);
  if (quiet_) return;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace kqemu
