// Arguments from text, the call, and what it printed.
#include "tools/kq/call.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "include/kq.h"

namespace kqtool {
namespace {

// Output buffers are at least this big, and never smaller than any count given in the same call,
// so that a function filling "count" bytes cannot write past them.
constexpr std::size_t kMinOutBuffer = 256;
constexpr int kMaxOutBuffer = 1 << 24;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte argument: "x:1b40" as hex, anything else as the bytes of the text.
bool ParseBytes(const std::string& text, std::vector<unsigned char>* out) {
  if (text.rfind("x:", 0) == 0) return ParseHex(text.substr(2), out);
  out->assign(text.begin(), text.end());
  return true;
}

// Converts the arguments; on failure says which one and why.
bool Convert(const Function& f, const std::vector<std::string>& words, Args* args,
             std::string* error) {
  if (static_cast<int>(words.size()) != f.count) {
    *error = std::string(f.name) + " takes " + std::to_string(f.count) + " argument" +
             (f.count == 1 ? "" : "s") + ", " + std::to_string(words.size()) +
             " given: " + f.signature;
    return false;
  }
  int largest = 0;
  for (int i = 0; i < f.count; ++i) {
    const std::string& w = words[i];
    bool ok = true;
    switch (f.kinds[i]) {
      case kInt:
        ok = ParseInt(w, &args->ints_[i]);
        if (ok && args->ints_[i] > largest) largest = args->ints_[i];
        break;
      case kText:
      case kOutText:
        args->texts_[i] = w;
        break;
      case kBytes:
        ok = ParseBytes(w, &args->bytes_[i]);
        // A count larger than the bytes given must not read past them.
        args->bytes_[i].push_back(0);
        break;
      case kOutBytes:
        break;
      case kRecord:
        // A record is filled by the library; it takes "-" (or anything) as a placeholder.
        args->bytes_[i].assign(static_cast<std::size_t>(f.sizes[i]), 0);
        args->ints_[i] = f.sizes[i];
        break;
      case kVoid:
        ok = false;
        break;
    }
    if (!ok) {
      *error = std::string("argument ") + f.params[i] + " of " + f.name + ": cannot read '" + w +
               "' as " + (f.kinds[i] == kInt ? "an integer" : "bytes (x:HEX or text)");
      return false;
    }
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kBytes) {
      // Pad byte inputs to the largest count, and to kMinOutBuffer for the functions that read
      // a fixed number of bytes (a VFDChrDnLoad pattern), so the library never reads past them;
      // the pad is zeros and is not sent unless the count asks for it.
      const std::size_t room = std::max(kMinOutBuffer, static_cast<std::size_t>(largest));
      if (args->bytes_[i].size() < room) args->bytes_[i].resize(room, 0);
    } else if (f.kinds[i] == kOutBytes) {
      int size = 0;
      if (!ParseInt(words[i], &size) || size < 0 || size > kMaxOutBuffer) {
        *error = std::string("argument ") + f.params[i] + " of " + f.name +
                 ": give the size of the buffer (0.." + std::to_string(kMaxOutBuffer) + ")";
        return false;
      }
      std::size_t room = static_cast<std::size_t>(size);
      if (room < kMinOutBuffer) room = kMinOutBuffer;
      if (room < static_cast<std::size_t>(largest)) room = static_cast<std::size_t>(largest);
      args->bytes_[i].assign(room, 0);
      args->ints_[i] = size;  // how much of it to print
    }
  }
  return true;
}

}  // namespace

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

bool ParseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > UINT32_MAX) return false;
  *value = static_cast<int>(static_cast<std::int64_t>(v));
  return true;
}

bool ParseHex(const std::string& hex, std::vector<unsigned char>* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

int Call(const Function& f, const std::vector<std::string>& words, const Options& options,
         Session& session, const std::string& prefix, const std::string& out_prefix) {
  Args args;
  std::string error;
  if (!Convert(f, words, &args, &error)) {
    std::cerr << prefix << ": " << error << "\n";
    return kExitUsage;
  }
  if (!session.Prepare(f, args, prefix)) return kExitFailed;
  Result r = f.call(args);
  std::ostringstream out;
  if (r.has_int) {
    out << out_prefix << r.value << "\n";
  } else if (r.has_pointer) {
    if (r.pointer == nullptr) {
      out << out_prefix << "(null)\n";
    } else if (f.result == kOutBytes) {
      out << out_prefix << Hex(static_cast<const unsigned char*>(r.pointer), 16) << "\n";
    } else {
      out << out_prefix << static_cast<const char*>(r.pointer) << "\n";
    }
  } else if (!out_prefix.empty()) {
    out << out_prefix << "done\n";
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kOutBytes || f.kinds[i] == kRecord) {
      out << f.params[i] << ": "
          << Hex(args.bytes_[i].data(), static_cast<std::size_t>(args.ints_[i])) << "\n";
    } else if (f.kinds[i] == kOutText) {
      out << f.params[i] << ": " << args.texts_[i].c_str() << "\n";
    }
  }
  if (options.status) {
    unsigned char status[16];
    GetKqSta(status);
    out << "status: " << Hex(status, sizeof status) << "\n";
  }
  std::cout << out.str() << std::flush;
  const bool ok = Succeeded(f, r);
  session.Finish(f, args, ok, prefix);
  return ok ? 0 : kExitFailed;
}

}  // namespace kqtool
