// Random bytes into one emulated device (KQEMU_FUZZ_DEVICE): no crash, no hang, bounded memory,
// whatever the host sends and however the stream is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/kqemu/output_folder.h"
#include "tools/kqemu/devices/device.h"
#include "tools/kqemu/render/glyphs.h"

// Every glyph is rendered once before the run: the font engine's setup is not part of an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int code = 0; code < 256; ++code) kqemu::Glyph(static_cast<std::uint8_t>(code));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static kqemu::Log log(KQEMU_FUZZ_DEVICE);
  log.SetQuiet(true);
  kqemu::DeviceOptions options;
  options.log = &log;
  auto device = kqemu::MakeDevice(KQEMU_FUZZ_DEVICE, options);
  if (!device) return 0;
  // The first byte chooses the faults, the second how the stream is cut.
  kqemu::Faults faults;
  for (unsigned i = 0; i < static_cast<unsigned>(kqemu::Fault::kCount); ++i)
    faults.Set(static_cast<kqemu::Fault>(i), (data[0] >> i) & 1);
  const std::size_t piece = data[1] % 16 + 1;
  std::vector<std::uint8_t> reply;
  device->LineSpeed(data[1] & 1 ? 9600 : 38400);
  for (std::size_t at = 2; at < size; at += piece) {
    device->Receive(data + at, std::min(piece, size - at), faults, reply);
    if (data[at] == 0x1B) device->Idle(faults, reply);
  }
  device->Idle(faults, reply);
  const auto& out = kqemu::fuzz::Output();
  if (!out.path().empty()) {
    device->WriteOutput(out.path(), true);
    out.Empty();
  }
  return 0;
}
