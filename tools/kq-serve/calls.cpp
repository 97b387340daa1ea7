#include "tools/kq-serve/calls.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "tools/kq-serve/families.h"

namespace kqserve {
namespace {

using nlohmann::json;

// The largest buffer a call may ask the library to fill, and the room every byte input gets, so
// that a function reading a fixed size (a character pattern) never reads past what was given.
constexpr int kMaxOutBuffer = 65536;
constexpr std::size_t kMinInput = 256;

bool Fail(Refusal* r, int status, std::string error) {
  r->status = status;
  r->error = std::move(error);
  return false;
}

// JSON text to the library's 8-bit text: every code point must be 0..255.
bool Utf8ToLatin1(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      *out += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && c <= 0xC3) {
      *out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadInt(const json& v, int* out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > UINT32_MAX) return false;
    *out = static_cast<int>(static_cast<std::uint32_t>(u));
    return true;
  }
  const auto s = v.get<std::int64_t>();
  if (s < INT32_MIN || s > UINT32_MAX) return false;
  *out = static_cast<int>(static_cast<std::uint32_t>(s));
  return true;
}

// Bytes as an array of numbers 0..255 or as 8-bit text.
bool ReadBytes(const json& v, std::vector<unsigned char>* out) {
  out->clear();
  if (v.is_string()) {
    std::string bytes;
    if (!Utf8ToLatin1(v.get_ref<const std::string&>(), &bytes)) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
  }
  if (!v.is_array()) return false;
  for (const json& b : v) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return false;
    out->push_back(static_cast<unsigned char>(b.get<int>()));
  }
  return true;
}

const char* KindWord(Kind k) {
  switch (k) {
    case kInt:
      return "an integer";
    case kText:
      return "a string of 8-bit characters";
    case kBytes:
      return "bytes (an array of 0..255 or a string)";
    case kOutBytes:
      return "a buffer size (1..65536)";
    case kOutText:
      return "a string (the buffer's initial text)";
    default:
      return "nothing a request can give";
  }
}

bool ReadCall(const json& item, std::size_t index, const std::string& family, Call* call,
              Refusal* r) {
  const std::string where = "call " + std::to_string(index);
  if (!item.is_array() || item.empty() || !item[0].is_string())
    return Fail(r, 400, where + ": want [\"Name\", arg...]");
  const std::string& name = item[0].get_ref<const std::string&>();
  const Function* f = Find(name);
  if (f == nullptr) return Fail(r, 400, where + ": unknown function " + name);
  if (!InFamily(family, name))
    return Fail(r, 409, where + ": " + name + " is not a function of a " + family + " device");
  for (int i = 0; i < f->count; ++i) {
    // A file name would let a web page have the till read any file kq-serve may read (or block
    // on a fifo); images come to the printer as bytes instead (KQ71BitMap, KQ3BitMap).
    if (std::strcmp(f->params[i], "file") == 0) {
      return Fail(r, 409,
                  where + ": " + name + " reads a file of the till's, which kq-serve does not " +
                      "take from a request; send the image as bytes");
    }
  }
  call->function = f;
  call->takes_port = f->count > 0 && f->kinds[0] == kInt && std::strcmp(f->params[0], "port") == 0;
  const int first = call->takes_port ? 1 : 0;
  const int wanted = f->count - first;
  if (static_cast<int>(item.size()) - 1 != wanted) {
    return Fail(r, 400,
                where + ": " + name + " takes " + std::to_string(wanted) + " argument" +
                    (wanted == 1 ? "" : "s") + " (the port is the device's), " +
                    std::to_string(item.size() - 1) + " given: " + f->signature);
  }
  Args& a = call->args;
  for (int i = first; i < f->count; ++i) {
    const json& v = item[static_cast<std::size_t>(i - first + 1)];
    bool ok = false;
    switch (f->kinds[i]) {
      case kInt:
        ok = ReadInt(v, &a.ints_[i]);
        break;
      case kText:
        ok = v.is_string() && Utf8ToLatin1(v.get_ref<const std::string&>(), &a.texts_[i]);
        break;
      case kOutText:
        ok = v.is_string() && Utf8ToLatin1(v.get_ref<const std::string&>(), &a.texts_[i]);
        break;
      case kBytes:
        ok = ReadBytes(v, &a.bytes_[i]);
        a.ints_[i] = static_cast<int>(a.bytes_[i].size());  // what was given, before the room
        if (ok && a.bytes_[i].size() < kMinInput) a.bytes_[i].resize(kMinInput, 0);
        break;
      case kOutBytes:
        ok = ReadInt(v, &a.ints_[i]) && a.ints_[i] >= 1 && a.ints_[i] <= kMaxOutBuffer;
        // The library fills fixed sizes too (16 status bytes): never less room than kMinInput.
        if (ok)
          a.bytes_[i].assign(std::max<std::size_t>(static_cast<std::size_t>(a.ints_[i]), kMinInput),
                             0);
        break;
      default:
        ok = false;
    }
    if (!ok) {
      return Fail(r, 400,
                  where + ": argument " + f->params[i] + " of " + name + " must be " +
                      KindWord(f->kinds[i]));
    }
  }
  // A count never reaches past the bytes or the buffer it counts.
  for (int i = first; i < f->count; ++i) {
    if (std::strcmp(f->params[i], "count") != 0 || f->kinds[i] != kInt) continue;
    for (int j = first; j < f->count; ++j) {
      if (f->kinds[j] != kBytes && f->kinds[j] != kOutBytes) continue;
      if (a.ints_[i] > a.ints_[j]) {
        return Fail(r, 400,
                    where + ": count " + std::to_string(a.ints_[i]) + " of " + name +
                        " is more than the " + std::to_string(a.ints_[j]) + " bytes of " +
                        f->params[j]);
      }
    }
  }
  return true;
}

}  // namespace

bool ReadCalls(const json& body, const std::string& family, std::vector<Call>* calls,
               Refusal* refusal) {
  if (!body.is_object() || !body.contains("calls") || !body["calls"].is_array())
    return Fail(refusal, 400, "want {\"calls\": [[\"Name\", arg...], ...]}");
  const json& list = body["calls"];
  if (list.size() > kMaxCalls)
    return Fail(refusal, 413, "more than " + std::to_string(kMaxCalls) + " calls in one job");
  if (list.empty()) return Fail(refusal, 400, "a job needs at least one call");
  calls->clear();
  calls->resize(list.size());
  // The buffers the library fills are made here, at their sizes, and come back whole in the
  // answer: a job asks for at most kMaxOutBuffer bytes of them in all, or 1000 calls of 64 KiB
  // would make the service hold 64 MiB for one small request, and every queued job as much.
  std::size_t room = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Call& call = (*calls)[i];
    if (!ReadCall(list[i], i, family, &call, refusal)) return false;
    for (int j = 0; j < call.function->count; ++j) {
      if (call.function->kinds[j] == kOutBytes)
        room += static_cast<std::size_t>(call.args.ints_[j]);
    }
    if (room > static_cast<std::size_t>(kMaxOutBuffer)) {
      return Fail(refusal, 413,
                  "call " + std::to_string(i) + ": the job's buffers come to more than " +
                      std::to_string(kMaxOutBuffer) + " bytes");
    }
  }
  return true;
}

std::string Latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

json RunCall(Call& call, int port, bool* ok) {
  const Function& f = *call.function;
  if (call.takes_port) call.args.ints_[0] = port;
  const Result r = f.call(call.args);
  *ok = Succeeded(f, r);
  json value;
  if (r.has_pointer) {
    // The library's status buffer: a text of at most 16 bytes.
    const auto* p = static_cast<const char*>(r.pointer);
    value = p == nullptr ? "" : Latin1ToUtf8(std::string(p, strnlen(p, 16)));
  } else if (r.has_int) {
    value = r.value;
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kOutBytes) {
      const auto& b = call.args.bytes_[i];
      value =
          json{{"result", value},
               {"buffer", std::vector<unsigned char>(b.begin(), b.begin() + call.args.ints_[i])}};
    } else if (f.kinds[i] == kOutText) {
      value = json{{"result", value}, {"text", Latin1ToUtf8(call.args.texts_[i].c_str())}};
    }
  }
  return value;
}

}  // namespace kqserve
