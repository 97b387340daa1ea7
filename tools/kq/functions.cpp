// Finding names in the table of functions (with suggestions for a near miss) and describing
// them.
#include "tools/kq/functions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "include/kq.h"

namespace kqtool {
namespace {

// Listing lines stay within this width, the name and the start of its description.
constexpr std::size_t kListWidth = 100;
constexpr std::size_t kListNameWidth = 14;
// At most this many names are suggested for a name that matches none.
constexpr std::size_t kMaxSuggestions = 4;

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The edit distance of two names, letter case ignored.
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::string x = Lower(a), y = Lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// What "kq call" prints for a function: its result, then each buffer it fills.
std::string PrintsLine(const Function& f) {
  std::string line = "prints: ";
  if (f.result == kVoid) {
    line += "nothing for the result";
  } else if (f.result == kOutBytes) {
    line += "the 16 bytes at the returned address in hex";
  } else if (f.result == kInt) {
    line += "the result";
  } else {
    line += "the returned text";
  }
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kOutBytes || f.kinds[i] == kRecord) {
      line += std::string(", then ") + f.params[i] + ": in hex";
    } else if (f.kinds[i] == kOutText) {
      line += std::string(", then ") + f.params[i] + ": as text";
    }
  }
  return line;
}

// A description in lines of at most kListWidth columns, each indented by four.
std::string Wrapped(const std::string& text) {
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > kListWidth - 4) {
      out += "    " + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + "    " + line + "\n";
}

}  // namespace

std::string NoSuchFunction(const std::string& name) {
  std::string text = "no function named '" + name + "'";
  // A near miss is a few letters off, fewer for a short name; letter case never counts.
  const std::size_t allowed = std::max<std::size_t>(1, name.size() / 4);
  std::size_t best = allowed + 1;
  std::vector<std::string> names;
  for (const Function& f : Functions()) {
    const std::size_t d = Distance(name, f.name);
    if (d < best) {
      best = d;
      names.clear();
    }
    if (d == best && names.size() < kMaxSuggestions) names.emplace_back(f.name);
  }
  if (names.empty()) return text + " (kq list shows them)";
  text += ": did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text + "?";
}

int PortArgument(const Function& f) {
  for (int i = 0; i < f.count; ++i) {
    if (f.kinds[i] == kInt && std::strcmp(f.params[i], "port") == 0) return i;
  }
  return -1;
}

void PrintSummary(const Function& f, std::ostream& out) {
  std::string name = f.name;
  name.resize(std::max<std::size_t>(name.size() + 1, kListNameWidth), ' ');
  std::string text = f.comment;
  const std::size_t room = kListWidth - name.size();
  if (text.size() > room) {
    std::size_t cut = text.rfind(' ', room - 3);
    text = text.substr(0, cut == std::string::npos ? room - 3 : cut) + "...";
  }
  out << name << text << "\n";
}

void PrintHelp(const Function& f, std::ostream& out) {
  out << f.signature;
  if (std::strcmp(f.name, f.body) != 0) out << "  [same function as " << f.body << "]";
  out << "\n" << Wrapped(f.comment);
  if (f.note[0] != '\0') out << Wrapped(std::string("in this family: ") + f.note);
  out << "    " << PrintsLine(f) << "\n    " << f.exit_line << "\n";
}

}  // namespace kqtool
