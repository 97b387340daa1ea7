#include "tools/kq-serve/families.h"

#include <cstring>

#include "include/kq.h"
#include "tools/kq-serve/calls.h"

namespace kqserve {
namespace {

struct FamilyInfo {
  const char* name;
  bool printer;
  // Name prefixes of the family's own functions; "KQ7" excludes the "KQ71" names, see Owns.
  const char* prefixes[3];
};

constexpr FamilyInfo kFamilies[] = {
    {"vfd", false, {"VFD", nullptr, nullptr}},     {"lcd", false, {"Lcd", nullptr, nullptr}},
    {"d304", false, {"D304", "GetD304", nullptr}}, {"p20", true, {"P20", nullptr, nullptr}},
    {"kq3", true, {"KQ3", nullptr, nullptr}},      {"kq7", true, {"KQ7", nullptr, nullptr}},
    {"kq71", true, {"KQ71", "KQ3GPrn", nullptr}},  {"kq9", true, {"KQ9", "KQ3GPrn", nullptr}},
    {"drawer", false, {"Nxdf", nullptr, nullptr}},
};

// What every device on a port may call besides its family's commands. Opening, closing and the
// port modes stay with the service, which holds the ports open for the whole run.
constexpr const char* kPortLevel[] = {"KQSendPort",  "KQSendByte", "KQSendStr",   "KQReadByte",
                                      "KQReadPort",  "KQReadStr",  "KQPurgeComm", "GetKqSta",
                                      "GetKqStaNum", "GetComSta",  "GetComErr"};

// The status replies of the printers, by bit (KQ9 and KQ71 ESC v) or by two-letter code
// (P20 and KQ7 ESC O).
constexpr int kPaperLow = 0x01, kPaperOut = 0x04, kOffline = 0x08, kDrawerOpen = 0x10,
              kCoverOpen = 0x20;

const FamilyInfo* Find(const std::string& family) {
  for (const FamilyInfo& f : kFamilies) {
    if (family == f.name) return &f;
  }
  return nullptr;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool Owns(const FamilyInfo& f, const std::string& function) {
  for (const char* prefix : f.prefixes) {
    if (prefix == nullptr) continue;
    if (!StartsWith(function, prefix)) continue;
    if (std::strcmp(prefix, "KQ7") == 0 && StartsWith(function, "KQ71")) continue;
    return true;
  }
  return false;
}

// The status text of P20Sta and KQ7Sta: two letters a condition, "OK" when there is none.
Status FromText(const unsigned char* reply) {
  Status s;
  std::string text;
  for (int i = 0; reply != nullptr && i < 16 && reply[i] != 0; ++i)
    text += static_cast<char>(reply[i]);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  s.reached = !text.empty();
  auto has = [&](const char* code) { return text.find(code) != std::string::npos; };
  s.json = {{"code", Latin1ToUtf8(text)}, {"paper_out", has("PE")},   {"paper_low", has("PL")},
            {"cover_open", has("CO")},    {"drawer_open", has("DO")}, {"offline", has("OF")}};
  s.ready = s.reached && !has("PE") && !has("CO") && !has("OF");
  return s;
}

}  // namespace

bool KnownFamily(const std::string& family) { return Find(family) != nullptr; }

const char* FamilyList() { return "vfd, lcd, d304, p20, kq3, kq7, kq71, kq9, drawer"; }

bool IsPrinter(const std::string& family) {
  const FamilyInfo* f = Find(family);
  return f != nullptr && f->printer;
}

bool UsesPort(const std::string& family) { return family != "drawer"; }

bool InFamily(const std::string& family, const std::string& function) {
  const FamilyInfo* f = Find(family);
  if (f == nullptr) return false;
  if (Owns(*f, function)) return true;
  if (!UsesPort(family)) return false;
  for (const char* name : kPortLevel) {
    if (function == name) return true;
  }
  return false;
}

bool SendsToCurrentPort(const std::string& function) {
  return function == "D304Show" || function == "KQ3GPrn";
}

bool HasStatusQuery(const std::string& family) {
  return family == "p20" || family == "kq7" || family == "kq71" || family == "kq9" ||
         family == "drawer";
}

Status QueryStatus(const std::string& family, int port) {
  Status s;
  if (family == "kq71") {
    // 0 ready, 1 paper low, 2 paper out, 3 both, 128 another condition; -9 no reply, -1 the
    // request was not sent.
    const int code = KQ71Sta(port);
    s.reached = code >= 0;
    s.ready = code == 0 || code == 1;
    s.json = {{"code", code}};
    if (s.reached) {
      s.json["paper_low"] = code == 1 || code == 3;
      s.json["paper_out"] = code == 2 || code == 3;
    }
  } else if (family == "kq9") {
    const int code = KQ9Sta(port);  // the status byte, -1 when none came
    s.reached = code >= 0;
    s.ready = s.reached && (code & (kPaperOut | kOffline | kCoverOpen)) == 0;
    s.json = {{"code", code}};
    if (s.reached) {
      s.json["paper_low"] = (code & kPaperLow) != 0;
      s.json["paper_out"] = (code & kPaperOut) != 0;
      s.json["offline"] = (code & kOffline) != 0;
      s.json["drawer_open"] = (code & kDrawerOpen) != 0;
      s.json["cover_open"] = (code & kCoverOpen) != 0;
    }
  } else if (family == "p20") {
    s = FromText(P20Sta(port));
  } else if (family == "kq7") {
    s = FromText(KQ7Sta(port));
  } else if (family == "drawer") {
    const int code = NxdfDrwStatus();  // 1 open, 2 closed, 0 no driver
    s.reached = code != 0;
    s.ready = s.reached;
    s.json = {{"code", code}};
    if (s.reached) s.json["drawer_open"] = code == 1;
  } else {
    s.reached = true;
  }
  return s;
}

}  // namespace kqserve
