// Random bytes into one display, sign or infrared model (KQEMU_FUZZ_DEVICE), split into Receive
// calls of varying sizes; now and then the output files are rendered too. The model must neither
// crash nor hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/kqemu/output_folder.h"
#include "tools/kqemu/devices/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* name = KQEMU_FUZZ_DEVICE;
  static kqemu::Log log(name);
  log.SetQuiet(true);
  if (size == 0) return 0;
  kqemu::DeviceOptions options;
  options.log = &log;
  options.ir_speed = 9600;
  std::unique_ptr<kqemu::Device> device = kqemu::MakeDevice(name, options);
  kqemu::Faults faults;
  faults.Set(kqemu::Fault::kSilent, (data[0] & 0x10) != 0);
  std::vector<std::uint8_t> reply;
  static constexpr unsigned kSpeeds[] = {9600, 19200, 38400, 57600, 115200};
  // Byte 0 chooses whether to render; after it, each chunk is a length byte and its data.
  std::size_t i = 1;
  while (i < size) {
    const std::size_t chunk = std::min<std::size_t>(data[i] % 64 + 1, size - i - 1);
    device->LineSpeed(kSpeeds[data[i] % 5]);
    ++i;
    device->Receive(data + i, chunk, faults, reply);
    i += chunk;
  }
  // Rendering is slow next to decoding, and inputs that reach it are favoured by the fuzzer, so
  // only every 64th of them renders.
  static unsigned renders = 0;
  const auto& out = kqemu::fuzz::Output();
  if (data[0] == 0 && renders++ % 64 == 0 && !out.path().empty()) {
    device->WriteOutput(out.path(), true);
    out.Empty();
  }
  return 0;
}
