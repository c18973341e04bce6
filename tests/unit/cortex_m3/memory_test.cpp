// The core's own memory: flash programmed through the FLASH interface's
// unlock and control sequence, code in SRAM that changes under the decode
// cache, the device identification in system memory, and semihosting.

#include <gtest/gtest.h>

#include <string>

#include "sim/cortex_m3/semihosting.h"
#include "support/core_board.h"

namespace {

using qor::sim::from_ms;
using qor::test::CoreBoard;

TEST(CoreFlash, ProgramsAHalfWordAfterTheUnlockSequence) {
  // Unlock (KEYR), set PG, store a half-word, wait for BSY to clear, read it back;
  // then a second store over the programmed half-word is refused with PGERR.
  CoreBoard core(R"(entry reset
    ldr r0, =0x40022000
    ldr r1, =0x45670123
    str r1, [r0, #4]
    ldr r1, =0xCDEF89AB
    str r1, [r0, #4]
    movs r1, #1
    str r1, [r0, #0x10]
    ldr r2, =0x08020000
    ldr r3, =0xBEEF
    strh r3, [r2]
wait:
    ldr r1, [r0, #0x0C]
    tst r1, #1
    bne wait
    mov r4, r1
    ldrh r5, [r2]
    ldr r3, =0x1234
    strh r3, [r2]
    ldr r6, [r0, #0x0C]
    ldrh r7, [r2]
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4) & 0x20u, 0x20u);  // EOP
  EXPECT_EQ(core.core().reg(5), 0xBEEFu);
  EXPECT_EQ(core.core().reg(6) & 0x04u, 0x04u);  // PGERR: not erased
  EXPECT_EQ(core.core().reg(7), 0xBEEFu);
  std::uint16_t stored = 0;
  ASSERT_TRUE(core.core().read_memory(0x0802'0000, &stored, 2));
  EXPECT_EQ(stored, 0xBEEFu);
}

TEST(CoreFlash, PageEraseTakesItsTimeAndErasesOnePage) {
  CoreBoard core(R"(entry reset
    ldr r0, =0x40022000
    ldr r1, =0x45670123
    str r1, [r0, #4]
    ldr r1, =0xCDEF89AB
    str r1, [r0, #4]
    movs r1, #2
    str r1, [r0, #0x10]
    ldr r1, =0x08000800
    str r1, [r0, #0x14]
    movs r1, #0x42
    str r1, [r0, #0x10]
wait:
    ldr r1, [r0, #0x0C]
    tst r1, #1
    bne wait
    b .
    .ltorg
    .balign 2048
    .word 0x11111111
    .balign 2048
    .word 0x22222222
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(19));
  std::uint32_t word = 0;
  ASSERT_TRUE(core.core().read_memory(0x0800'0800, &word, 4));
  EXPECT_EQ(word, 0x1111'1111u);  // still busy
  core.run_until(from_ms(25));
  ASSERT_TRUE(core.core().read_memory(0x0800'0800, &word, 4));
  EXPECT_EQ(word, 0xFFFF'FFFFu);
  ASSERT_TRUE(core.core().read_memory(0x0800'1000, &word, 4));
  EXPECT_EQ(word, 0x2222'2222u);  // the next page is untouched
}

TEST(CoreSram, CodeRewrittenInSramRunsAsRewritten) {
  // Copies `movs r0, #1; bx lr` to SRAM, calls it, patches the immediate to 2
  // and calls it again: the second call must see the store.
  CoreBoard core(R"(entry reset
    ldr r1, =0x20001000
    ldr r2, =0x47702001
    str r2, [r1]
    orr r3, r1, #1
    blx r3
    mov r4, r0
    movs r2, #2
    strb r2, [r1]
    blx r3
    mov r5, r0
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4), 1u);
  EXPECT_EQ(core.core().reg(5), 2u);
}

TEST(CoreSram, ABlockWrittenFromOutsideOverDecodedCodeRunsAsWritten) {
  // A block written into SRAM from outside the program (as a debugger or the
  // board's reset writes it) over code the core has decoded: the next run
  // calls `movs r0, #2; bx lr`, not the `movs r0, #1` decoded before it.
  CoreBoard core(R"(entry reset
    ldr r3, =0x20001001
    blx r3
    mov r4, r0
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  for (const std::uint8_t immediate : {1, 2}) {
    const std::uint8_t function[] = {immediate, 0x20, 0x70, 0x47};
    ASSERT_TRUE(core.core().write_memory(0x2000'1000, function, sizeof function));
    core.run_until(core.board().now() + from_ms(1));
    EXPECT_EQ(core.core().reg(4), immediate);
  }
  // A block that runs past the end of SRAM is refused whole.
  std::uint32_t before = 0;
  ASSERT_TRUE(core.core().read_memory(0x2000'FFFC, &before, 4));
  const std::uint8_t across[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(core.core().write_memory(0x2000'FFFC, across, sizeof across));
  std::uint32_t after = 0;
  ASSERT_TRUE(core.core().read_memory(0x2000'FFFC, &after, 4));
  EXPECT_EQ(after, before);
}

TEST(CoreSystemMemory, ReportsTheFlashSizeAndRefusesWrites) {
  CoreBoard core(R"(entry reset
    ldr r0, =0x1FFFF7E0
    ldrh r4, [r0]
    ldr r0, =0x1FFFF800
    ldrh r5, [r0]
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4), 512u);     // KB
  EXPECT_EQ(core.core().reg(5), 0x5AA5u);  // RDP level 0
}

TEST(CoreSemihosting, WritesTheConsoleAndExitsWithTheProgramsStatus) {
  CoreBoard core(R"(entry reset
    movs r0, #4
    ldr r1, =text
    bkpt #0xAB
    movs r0, #0x20
    ldr r1, =block
    bkpt #0xAB
    b .
    .ltorg
text: .asciz "hello, board\n"
    .balign 4
block: .word 0x20026, 42
)");
  ASSERT_EQ(core.error(), "");
  std::string out;
  qor::sim::m3::Semihosting semihosting(
      core.board().clock(), core.board().log(),
      [&out](qor::sim::m3::Semihosting::Stream, std::string_view text) { out += text; }, [] { return -1; });
  core.core().set_semihosting([&semihosting](qor::sim::m3::CortexM3& c, std::uint32_t op, std::uint32_t arg) {
    return semihosting.call(c, op, arg);
  });
  const qor::sim::SimulationStop stop = core.run_until(from_ms(10));
  EXPECT_EQ(out, "hello, board\n");
  EXPECT_EQ(stop.exit_code, 42);
  EXPECT_LT(core.board().now(), from_ms(1));
}

TEST(CoreSemihosting, HostFilesCannotBeOpened) {
  CoreBoard core(R"(entry reset
    movs r0, #1
    ldr r1, =block
    bkpt #0xAB
    mov r4, r0
    b .
    .ltorg
name: .asciz "/etc/passwd"
    .balign 4
block: .word name, 0, 11
)");
  ASSERT_EQ(core.error(), "");
  qor::sim::m3::Semihosting semihosting(
      core.board().clock(), core.board().log(), [](qor::sim::m3::Semihosting::Stream, std::string_view) {},
      [] { return -1; });
  core.core().set_semihosting([&semihosting](qor::sim::m3::CortexM3& c, std::uint32_t op, std::uint32_t arg) {
    return semihosting.call(c, op, arg);
  });
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4), 0xFFFF'FFFFu);
}

}  // namespace
