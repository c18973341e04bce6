// qor-sim: the firmware of this build on the virtual board.

#include "Libraries/host/firmware_state.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "sim/front/session.h"

extern "C" void (*const g_pfnVectors[])();
int qor_main();

int main(int argc, char** argv) {
  const qor::sim::FirmwareEntry firmware{
      g_pfnVectors, SystemInit, qor_main, {qor::host::save_firmware_memory, qor::host::restore_firmware_memory}};
  const qor::sim::BuildConfig build{QOR_BUILD_STACK,       QOR_BUILD_LINK,         QOR_BUILD_TOUCH,       QOR_VERSION,
                                    QOR_BUILD_PANEL_WIDTH, QOR_BUILD_PANEL_HEIGHT, QOR_BUILD_VARIANT != 0};
  return qor::sim::run_session(argc, argv, firmware, build);
}
