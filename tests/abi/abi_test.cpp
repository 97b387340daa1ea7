// Loads the built module the way an application does and checks its exported names: every name
// of the export list resolves, the names of one body share its address, and the module's dynamic
// symbol table holds nothing else.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExportList {
  std::vector<std::string> names;
  std::map<std::string, std::string> alias_of;  // alias -> body
};

bool IsName(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Lines are "Name" or "Name = Body"; '#' starts a comment.
ExportList ReadExports() {
  ExportList list;
  std::ifstream in(KQ_EXPORTS_PATH);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const std::string name = Trim(line.substr(0, eq));
    EXPECT_TRUE(IsName(name)) << line;
    list.names.push_back(name);
    if (eq != std::string::npos) {
      const std::string body = Trim(line.substr(eq + 1));
      EXPECT_TRUE(IsName(body)) << line;
      list.alias_of[name] = body;
    }
  }
  return list;
}

// The defined names of the module's dynamic symbol table, read from the ELF file itself.
std::set<std::string> DynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string image = ss.str();
  std::set<std::string> out;
  if (image.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    const char* strtab = image.data() + sh[sh[i].sh_link].sh_offset;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sh[i].sh_offset);
    const std::size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    for (std::size_t k = 1; k < count; ++k) {
      if (syms[k].st_shndx == SHN_UNDEF) continue;
      const int type = ELF64_ST_TYPE(syms[k].st_info);
      if (type == STT_SECTION || type == STT_FILE) continue;
      out.insert(strtab + syms[k].st_name);
    }
  }
  return out;
}

class Abi : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(KQ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    exports_ = ReadExports();
    ASSERT_FALSE(exports_.names.empty());
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
  }
  void* module_ = nullptr;
  ExportList exports_;
};

TEST_F(Abi, EveryListedNameResolves) {
  for (const std::string& name : exports_.names) {
    EXPECT_NE(dlsym(module_, name.c_str()), nullptr) << name;
  }
}

TEST_F(Abi, NamesOfOneBodyShareItsAddress) {
  for (const auto& [alias, body] : exports_.alias_of) {
    void* a = dlsym(module_, alias.c_str());
    void* b = dlsym(module_, body.c_str());
    ASSERT_NE(b, nullptr) << body;
    EXPECT_EQ(a, b) << alias << " is not the body of " << body;
  }
}

TEST_F(Abi, NamesAreUniqueAndBodiesAreNotAliases) {
  std::set<std::string> seen;
  for (const std::string& name : exports_.names) EXPECT_TRUE(seen.insert(name).second) << name;
  for (const auto& [alias, body] : exports_.alias_of) {
    EXPECT_EQ(exports_.alias_of.count(body), 0u) << alias << " points at another alias";
    EXPECT_EQ(seen.count(body), 1u) << body << " is not exported itself";
  }
}

TEST_F(Abi, NothingElseIsExported) {
  const std::set<std::string> listed(exports_.names.begin(), exports_.names.end());
  const std::set<std::string> dynamic = DynamicSymbols(KQ_MODULE_PATH);
  ASSERT_FALSE(dynamic.empty());
  for (const std::string& name : dynamic) {
    EXPECT_EQ(listed.count(name), 1u) << "exported but not listed: " << name;
  }
  for (const std::string& name : listed) {
    EXPECT_EQ(dynamic.count(name), 1u) << "listed but not in the symbol table: " << name;
  }
}

}  // namespace
