# Cross toolchain for the STM32F103ZE: Debian's arm-none-eabi-gcc with newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m3)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size")

# Compiler checks cannot link a bare-metal executable without a start-up file.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(QOR_CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
# DWARF for the debugger (qor-sim --gdb, a probe on the real board); the flashed bytes do not change.
set(QOR_DEBUG_INFO_FLAGS "-g")
set(CMAKE_C_FLAGS_INIT "${QOR_CPU_FLAGS} ${QOR_DEBUG_INFO_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${QOR_CPU_FLAGS} ${QOR_DEBUG_INFO_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${QOR_CPU_FLAGS} ${QOR_DEBUG_INFO_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QOR_CPU_FLAGS} --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
