// What one bus access costs the simulator: a 16-bit FSMC pixel write into an
// open pixel stream, a polled timer read, a bit-band GPIO write (the I2C
// lines' way), and an SRAM load on the Cortex-M3 core. `access_bench MODE N`
// makes N of them and prints nanoseconds per access; bench_access.sh runs it
// under callgrind too, for the host instructions per access.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BSP/fsmc/bsp_fsmc.h"
#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "User/stm32f10x_conf.h"
#include "support/core_board.h"
#include "support/firmware_board.h"

namespace {

// Kept out of line so that callgrind can count just the accesses.
[[gnu::noinline]] void pixel_writes(long n) {
  for (long i = 0; i < n; ++i) FSMC_Write_Data(static_cast<uint16_t>(i));
}
[[gnu::noinline]] void timer_reads(long n) {
  volatile uint32_t sink = 0;
  for (long i = 0; i < n; ++i) sink = TIM_GetCounter(TIM2);
  (void)sink;
}
[[gnu::noinline]] void bitband_writes(long n) {
  for (long i = 0; i < n; ++i) PBout(10) = static_cast<uint32_t>(i & 1);
}
[[gnu::noinline]] void core_loads(qor::test::CoreBoard& core) { core.run_until(qor::sim::from_ms(100)); }

// 16 LDRs from SRAM per pass, forever; the run stops at a fixed virtual time.
const char* const kLoadLoop = R"(entry reset
    ldr r0, =0x20000000
loop:
    ldr r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, [r0, #8]
    ldr r4, [r0, #12]
    ldr r1, [r0, #16]
    ldr r2, [r0, #20]
    ldr r3, [r0, #24]
    ldr r4, [r0, #28]
    ldr r1, [r0, #32]
    ldr r2, [r0, #36]
    ldr r3, [r0, #40]
    ldr r4, [r0, #44]
    ldr r1, [r0, #48]
    ldr r2, [r0, #52]
    ldr r3, [r0, #56]
    ldr r4, [r0, #60]
    adds r5, #1
    b loop
    .ltorg
)";

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s pixel|timer|bitband|sram-load N\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const long n = std::atol(argv[2]);
  if (mode == "sram-load") {
    qor::test::CoreBoard core(kLoadLoop);
    if (!core.error().empty()) {
      std::fprintf(stderr, "%s\n", core.error().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    core_loads(core);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const auto loads = core.core().stats().instructions * 16 / 18;
    std::printf("sram-load: %.2f ns per instruction (%llu instructions, 16 of every 18 an SRAM load)\n",
                ns / static_cast<double>(core.core().stats().instructions), static_cast<unsigned long long>(loads));
    return 0;
  }
  qor::test::FirmwareBoard fw;
  fw->display().configure(qor::sim::DisplayLink::k8080Bits16);
  std::string stopped = fw.firmware([&] {
    SystemInit();
    if (mode == "pixel") {
      TIM2_Init();
      GPIO_INIT();  // the module's busy line among the board's pins
      FSMC_GPIO_Init();
      FSMC_Config();
      FSMC_SetCursor(0, 0, 800, 480);
      FSMC_SENDSTARTSIGN();
    } else if (mode == "timer") {
      TIM2_Init();
    } else if (mode == "bitband") {
      RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      std::exit(2);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  stopped += fw.firmware([&] {
    if (mode == "pixel") pixel_writes(n);
    if (mode == "timer") timer_reads(n);
    if (mode == "bitband") bitband_writes(n);
  });
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (!stopped.empty()) {
    std::fprintf(stderr, "stopped: %s\n", stopped.c_str());
    return 1;
  }
  std::printf("%s: %.2f ns per access\n", mode.c_str(), ns / static_cast<double>(n));
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "access_bench: %s\n", error.what());
    return 1;
  }
}
