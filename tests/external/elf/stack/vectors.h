/* The vector table of a fixture: reset, then the handlers it names, then a
 * default entry that the analysis leaves out. */
void Reset_Handler(void);
void Default_Handler(void) {
  for (;;) {
  }
}
#ifndef HANDLER_A
#define HANDLER_A Default_Handler
#endif
#ifndef HANDLER_B
#define HANDLER_B Default_Handler
#endif
void HANDLER_A(void);
void HANDLER_B(void);
__attribute__((section(".isr_vector"), used)) void (*const vectors[])(void) = {
    (void (*)(void))0x20004000, Reset_Handler, HANDLER_A, HANDLER_B, Default_Handler,
};
