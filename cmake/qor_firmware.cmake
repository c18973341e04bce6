# qor_firmware(<id> STACK dt|ti LINK qspi|fsmc8|fsmc16|spi TOUCH <touch>
#              [SIM_NAME <host executable>] [ELF_NAME <target image>])
#
# Builds one firmware configuration. The options become the macros of the
# configuration headers (STM32_QSPI, Touch_IC, ...), whose in-header defaults
# stay the delivered ones.
#   host:   static library qor_fw_<id> (firmware sources built against the
#           virtual board) and, with SIM_NAME, a qor-sim executable linking it;
#   target: <ELF_NAME>.elf, .bin, .hex and .map, with the size printed.

set(QOR_LINK_VALUES qspi fsmc8 fsmc16 spi)
set(QOR_TOUCH_VALUES gt911 gt5688 cst826 ft6336 icnt8952 cst9220 gt1151 rtp)
# TOUCH_DRIVER_IC values, in the order of QOR_TOUCH_VALUES.
set(QOR_TOUCH_IC_VALUES 0 1 2 3 4 5 6 7)

function(qor_firmware_defines out stack link touch)
  if(NOT stack STREQUAL "dt" AND NOT stack STREQUAL "ti")
    message(FATAL_ERROR "QOR_STACK='${stack}': expected dt or ti")
  endif()
  list(FIND QOR_LINK_VALUES "${link}" link_index)
  if(link_index LESS 0)
    message(FATAL_ERROR "QOR_LINK='${link}': expected one of ${QOR_LINK_VALUES}")
  endif()
  list(FIND QOR_TOUCH_VALUES "${touch}" touch_index)
  if(touch_index LESS 0)
    message(FATAL_ERROR "QOR_TOUCH='${touch}': expected one of ${QOR_TOUCH_VALUES}")
  endif()
  list(GET QOR_TOUCH_IC_VALUES ${touch_index} touch_ic)

  # Exactly one link switch of the stack's configuration header is 1.
  if(stack STREQUAL "dt")
    set(link_macros STM32_QSPI STM32_FSMC_8 STM32_FSMC_16 STM32_SPI)
  else()
    set(link_macros INTERFACE_QSPI INTERFACE_8080_8B INTERFACE_8080_16B INTERFACE_SPI)
  endif()
  set(defs Touch_IC=${touch_ic})
  foreach(index RANGE 3)
    list(GET link_macros ${index} macro)
    if(index EQUAL link_index)
      list(APPEND defs ${macro}=1)
    else()
      list(APPEND defs ${macro}=0)
    endif()
  endforeach()
  set(${out} ${defs} PARENT_SCOPE)
endfunction()

function(qor_firmware id)
  cmake_parse_arguments(FW "" "STACK;LINK;TOUCH;SIM_NAME;ELF_NAME" "" ${ARGN})
  qor_firmware_defines(defs "${FW_STACK}" "${FW_LINK}" "${FW_TOUCH}")
  qor_firmware_sources(sources "${FW_STACK}" "${FW_LINK}" "${FW_TOUCH}")

  if(QOR_TARGET)
    if(NOT FW_ELF_NAME)
      return()
    endif()
    set(elf ${FW_ELF_NAME})
    add_executable(${elf} ${sources} ${QOR_FW_TARGET_SOURCES})
    set_target_properties(${elf} PROPERTIES SUFFIX ".elf")
    target_compile_definitions(${elf} PRIVATE ${defs} QOR_TARGET=1)
    target_include_directories(${elf} PRIVATE ${QOR_FW_INCLUDE_DIRS})
    target_link_libraries(${elf} PRIVATE ${QOR_FW_LIBRARIES})
    target_link_options(${elf} PRIVATE
      -T${QOR_FW_LINKER_SCRIPT}
      -Wl,-Map=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${elf}.map
      -Wl,--print-memory-usage)
    set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${QOR_FW_LINKER_SCRIPT})
    add_custom_command(TARGET ${elf} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${elf}.bin
      COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${elf}> ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${elf}.hex
      COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${elf}>
      VERBATIM)
  else()
    set(lib qor_fw_${id})
    add_library(${lib} STATIC ${sources} ${QOR_FW_HOST_SOURCES})
    target_compile_definitions(${lib} PUBLIC ${defs} QOR_HOST=1)
    target_include_directories(${lib} PUBLIC ${QOR_FW_INCLUDE_DIRS})
    # The host build renames main/printf/fputc/fgetc so that they do not clash
    # with the C library, and instruments the calls of the firmware's own modules
    # (not of the platform layer) so that a loop that never touches the bus still
    # lets virtual time pass.
    target_compile_options(${lib} PRIVATE
      -include ${CMAKE_SOURCE_DIR}/firmware/Libraries/host/qor_host_rename.h)
    # Clang (the fuzz build) cannot exclude files from the instrumentation, so
    # it goes without: there a loop that never touches the bus is a hang the
    # fuzzer reports.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${lib} PRIVATE
        -finstrument-functions
        # Neither the platform layer nor library templates and inline functions are
        # firmware work; instrumented copies of library code could also be picked
        # by the linker for simulator code.
        -finstrument-functions-exclude-file-list=firmware/Libraries/,/usr/include/)
    endif()
    target_link_libraries(${lib} PUBLIC qor_sim ${QOR_FW_LIBRARIES})
    set_target_properties(${lib} PROPERTIES
      QOR_STACK ${FW_STACK} QOR_LINK ${FW_LINK} QOR_TOUCH ${FW_TOUCH})
    if(FW_SIM_NAME)
      qor_sim_executable(${FW_SIM_NAME} ${lib} ${FW_STACK} ${FW_LINK} ${FW_TOUCH})
    endif()
  endif()
endfunction()
