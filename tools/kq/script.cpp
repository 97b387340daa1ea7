// kq run: a script of calls, one a line, "NAME ARG..." or "call NAME ARG...", # comments.
#include <iostream>

#include "tools/kq/call.h"
#include "tools/kq/commands.h"

namespace kqtool {

bool SplitLine(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (quoted) {
        if (c == '\\' && i + 1 < line.size()) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '"')
          quoted = false;
        else
          word += c;
      } else if (c == '"') {
        quoted = true;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        break;
      } else {
        word += c;
      }
      ++i;
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

int RunScript(std::istream& in, const Options& options, Session& session) {
  std::string line;
  int number = 0;
  int status = 0;
  std::vector<std::string> words;
  while (std::getline(in, line)) {
    ++number;
    const std::string prefix = "kq: line " + std::to_string(number);
    if (!SplitLine(line, &words)) {
      std::cerr << prefix << ": unclosed quote\n";
      if (options.strict) return kExitUsage;
      status = kExitUsage;
      continue;
    }
    if (words.empty()) continue;
    // "call NAME ARGS" and "NAME ARGS" are the same line.
    if (words[0] == "call") words.erase(words.begin());
    if (words.empty()) continue;
    const Function* f = Find(words[0]);
    if (f == nullptr) {
      std::cerr << prefix << ": " << NoSuchFunction(words[0]) << "\n";
      if (options.strict) return kExitUsage;
      status = kExitUsage;
      continue;
    }
    const int rc = Call(*f, std::vector<std::string>(words.begin() + 1, words.end()), options,
                        session, prefix, words[0] + ": ");
    if (rc != 0 && options.strict) return rc;
    if (rc == kExitUsage) status = kExitUsage;
  }
  return status;
}

}  // namespace kqtool
