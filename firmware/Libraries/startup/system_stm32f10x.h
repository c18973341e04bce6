#pragma once
// Clock start-up: 72 MHz from the 8 MHz crystal (PLL x9), APB1 36 MHz, APB2 72 MHz.

// Runs before main: crystal, flash wait states, PLL, bus prescalers, vector table.
// If the crystal does not start within the wait, the core stays on its 8 MHz RC.
extern "C" void SystemInit();
