#include "platform/platform.h"

namespace kq::platform {
namespace {
Platform* g_installed = nullptr;
}  // namespace

Platform& Get() { return g_installed != nullptr ? *g_installed : DefaultPlatform(); }

void SetPlatform(Platform* p) { g_installed = p; }

}  // namespace kq::platform
