// KQ.dll as an application sees it: loaded by path, every listed name found with GetProcAddress,
// each alias at its body's address; the export and import tables read from the file itself; and
// on 32-bit Windows the __stdcall convention, checked on the stack pointer around real calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Name -> body, from the export list.
std::map<std::string, std::string> ReadExportList() {
  std::map<std::string, std::string> exports;
  std::ifstream in(KQ_EXPORTS_PATH);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::string words[3];
    int n = 0;
    std::string word;
    for (char c : line + " ") {
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        if (!word.empty() && n < 3) words[n++] = word;
        word.clear();
      } else {
        word += c;
      }
    }
    if (n == 1) exports[words[0]] = words[0];
    if (n == 3 && words[1] == "=") exports[words[0]] = words[2];
  }
  return exports;
}

std::vector<std::uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The tables of a PE file of this program's own width, read from its bytes.
class PeFile {
 public:
  explicit PeFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return;
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    nt_ = At<IMAGE_NT_HEADERS>(static_cast<std::size_t>(dos->e_lfanew));
    if (nt_ == nullptr || nt_->Signature != IMAGE_NT_SIGNATURE) nt_ = nullptr;
  }
  bool valid() const { return nt_ != nullptr; }

  // Exported name -> address (RVA).
  std::map<std::string, std::uint32_t> Exports() const {
    std::map<std::string, std::uint32_t> out;
    const auto* dir = AtRva<IMAGE_EXPORT_DIRECTORY>(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT));
    if (dir == nullptr) return out;
    for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
      const auto* name_rva = AtRva<DWORD>(dir->AddressOfNames + 4 * i);
      const auto* ordinal = AtRva<WORD>(dir->AddressOfNameOrdinals + 2 * i);
      if (name_rva == nullptr || ordinal == nullptr) continue;
      const auto* function = AtRva<DWORD>(dir->AddressOfFunctions + 4u * *ordinal);
      const char* name = AtRva<char>(*name_rva);
      if (function != nullptr && name != nullptr) out[name] = *function;
    }
    return out;
  }
  std::uint32_t ExportedFunctionCount() const {
    const auto* dir = AtRva<IMAGE_EXPORT_DIRECTORY>(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT));
    return dir == nullptr ? 0 : dir->NumberOfFunctions;
  }

  // The DLLs the file imports from.
  std::vector<std::string> ImportedDlls() const {
    std::vector<std::string> out;
    std::uint32_t rva = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (const IMAGE_IMPORT_DESCRIPTOR* d = AtRva<IMAGE_IMPORT_DESCRIPTOR>(rva);
         d != nullptr && d->Name != 0; d = AtRva<IMAGE_IMPORT_DESCRIPTOR>(rva)) {
      const char* name = AtRva<char>(d->Name);
      if (name != nullptr) out.emplace_back(name);
      rva += sizeof(IMAGE_IMPORT_DESCRIPTOR);
    }
    return out;
  }

 private:
  template <typename T>
  const T* At(std::size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }
  std::uint32_t Directory(int index) const {
    return nt_ == nullptr ? 0 : nt_->OptionalHeader.DataDirectory[index].VirtualAddress;
  }
  template <typename T>
  const T* AtRva(std::uint32_t rva) const {
    if (nt_ == nullptr || rva == 0) return nullptr;
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt_);
    for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++s) {
      const std::uint32_t size = std::max(s->Misc.VirtualSize, s->SizeOfRawData);
      if (rva >= s->VirtualAddress && rva - s->VirtualAddress < size) {
        return At<T>(rva - s->VirtualAddress + s->PointerToRawData);
      }
    }
    return nullptr;
  }

  std::vector<std::uint8_t> bytes_;
  const IMAGE_NT_HEADERS* nt_ = nullptr;
};

class DllAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(KQ_DLL_PATH);
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError();
    exports_ = ReadExportList();
    ASSERT_FALSE(exports_.empty());
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  FARPROC Proc(const std::string& name) const { return GetProcAddress(module_, name.c_str()); }

  HMODULE module_ = nullptr;
  std::map<std::string, std::string> exports_;
};

TEST_F(DllAbi, EveryListedNameResolvesAndEachAliasIsItsBody) {
  for (const auto& [name, body] : exports_) {
    SCOPED_TRACE(name);
    const FARPROC address = Proc(name);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address, Proc(body));
  }
  EXPECT_EQ(Proc("NotAnExport"), nullptr);
}

TEST_F(DllAbi, ExportTableOfTheFileHoldsExactlyTheListedNames) {
  PeFile file(ReadFile(KQ_DLL_PATH));
  ASSERT_TRUE(file.valid());
  const auto table = file.Exports();
  std::set<std::string> listed, exported;
  for (const auto& entry : exports_) listed.insert(entry.first);
  for (const auto& entry : table) exported.insert(entry.first);
  EXPECT_EQ(exported, listed);  // undecorated names, nothing else
  EXPECT_EQ(file.ExportedFunctionCount(), listed.size());
  for (const auto& [name, body] : exports_) {
    if (table.count(name) != 0 && table.count(body) != 0) {
      EXPECT_EQ(table.at(name), table.at(body)) << name << " is not at " << body;
    }
  }
}

// The C++ runtime, libgcc and winpthreads are linked in: only DLLs every Windows has remain.
TEST_F(DllAbi, ImportsOnlySystemDlls) {
  PeFile file(ReadFile(KQ_DLL_PATH));
  ASSERT_TRUE(file.valid());
  const std::set<std::string> system = {"kernel32.dll", "user32.dll",   "gdi32.dll",
                                        "msvcrt.dll",   "advapi32.dll", "ws2_32.dll"};
  const auto dlls = file.ImportedDlls();
  EXPECT_FALSE(dlls.empty());
  for (std::string dll : dlls) {
    std::transform(dll.begin(), dll.end(), dll.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(system.count(dll), 1u) << "imports " << dll;
  }
}

#if defined(__i386__)
// Calls `function` with `count` arguments pushed as a caller that declares it WINAPI does, and
// gives back how far the stack pointer moved across the call: 0 when the function removed its
// arguments itself (__stdcall), -4 * count when it left them to the caller (__cdecl).
int StackMoveAcross(const void* function, const int* arguments, int count, int* result) {
  int before = 0, after = 0, value = 0;
  const int* args = arguments;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%%edx,%%ecx,4)\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%%ebx\n\t"
      "movl %%esp, %%edi\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(value), "=S"(before), "=D"(after), "+c"(count), "+d"(args)
      : "b"(function)
      : "memory", "cc");
  *result = value;
  return after - before;
}

extern "C" __attribute__((cdecl, noinline)) int CdeclSum7(int a, int b, int c, int d, int e, int f,
                                                          int g) {
  return a + b + c + d + e + f + g;
}

TEST_F(DllAbi, CallsWithZeroOneAndSevenArgumentsLeaveTheStackBalanced) {
  int result = 0;
  // The measurement itself: a __cdecl function leaves its 7 arguments on the stack.
  const int sum[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(StackMoveAcross(reinterpret_cast<const void*>(&CdeclSum7), sum, 7, &result), -28);
  EXPECT_EQ(result, 28);

  const int none[1] = {0};
  EXPECT_EQ(StackMoveAcross(reinterpret_cast<const void*>(Proc("GetSec1000")), none, 0, &result),
            0);
  EXPECT_GE(result, 0);
  EXPECT_LE(result, 999);

  const int mode[1] = {5};
  EXPECT_EQ(StackMoveAcross(reinterpret_cast<const void*>(Proc("KqOpnCls")), mode, 1, &result), 0);
  EXPECT_EQ(result, 5);
  const int off[1] = {0};
  StackMoveAcross(reinterpret_cast<const void*>(Proc("KqOpnCls")), off, 1, &result);

  // Port index 0 names no port: the window command sends nothing and reports 0.
  const int window[7] = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(StackMoveAcross(reinterpret_cast<const void*>(Proc("VFDSetWin")), window, 7, &result),
            0);
  EXPECT_EQ(result, 0);
}
#endif

}  // namespace
