// qor-sim: the firmware of this build on the virtual board.

#include <cstdio>
#include <string>
#include <string_view>

#include "Libraries/host/firmware_state.h"
#include "Libraries/host/fixed_addresses.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "sim/front/session.h"

extern "C" void (*const g_pfnVectors[])();
int qor_main();

namespace {

// A state file holds the firmware's addresses: saving or loading one needs them fixed.
bool uses_state_file(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--save-state" || arg == "--load-state") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (uses_state_file(argc, argv)) {
    std::string error;
    // Without fixed addresses a state file is refused when loaded, with the reason.
    if (!qor::host::run_at_fixed_addresses(argv, error)) std::fprintf(stderr, "qor-sim: %s\n", error.c_str());
  }
  const qor::sim::FirmwareEntry firmware{
      g_pfnVectors, SystemInit, qor_main, {qor::host::save_firmware_memory, qor::host::restore_firmware_memory}};
  const qor::sim::BuildConfig build{QOR_BUILD_STACK,       QOR_BUILD_LINK,         QOR_BUILD_TOUCH,       QOR_VERSION,
                                    QOR_BUILD_PANEL_WIDTH, QOR_BUILD_PANEL_HEIGHT, QOR_BUILD_VARIANT != 0};
  return qor::sim::run_session(argc, argv, firmware, build);
}
