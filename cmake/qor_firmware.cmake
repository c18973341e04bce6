# qor_firmware(<id> STACK dt|ti LINK qspi|fsmc8|fsmc16|spi TOUCH <touch>
#              [SIM_NAME <host executable>] [ELF_NAME <target image>]
#              [TEST_DEFINES <macro=value>...])
#
# Builds one firmware configuration. The options become the macros of the
# configuration headers (STM32_QSPI, Touch_IC, ...), whose in-header defaults
# stay the delivered ones.
#   host:   static library qor_fw_<id> (firmware sources built against the
#           virtual board) and, with SIM_NAME, a qor-sim executable linking it;
#   target: <ELF_NAME>.elf, .bin, .hex and .map, with the size printed and the
#           worst-case stack depth checked against the stack the linker script
#           reserves (the build fails when it does not fit).
#
# On the target the sources that use no configuration macro are compiled once
# for all images (qor_firmware_config_free_objects); every other source is
# compiled per image with that image's macros.
#
# TEST_DEFINES builds a test-only configuration: every source of it compiled
# with those macros too, the shared objects left to the others.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QOR_LINK_VALUES qspi fsmc8 fsmc16 spi)
# The touch selections come from the firmware's list, one row to a line:
#   QOR_TOUCH_VALUES                    every QOR_TOUCH name, in the list's order;
#   QOR_TOUCH_CAPACITIVE, _RESISTIVE, _NO_DRIVER   the names of each kind;
#   QOR_TOUCH_IC_<name>                 its Touch_IC value;
#   QOR_TOUCH_CHIP_<name>               its enumerator (GT911), as the console names it;
#   QOR_TOUCH_SOURCE_<name>             its driver source (empty: none).
cmake_path(SET qor_firmware_dir NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../firmware)
set(QOR_TOUCH_LIST ${qor_firmware_dir}/Driver/touch_drivers.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QOR_TOUCH_LIST})
# Each row's line, without the backslash that continues the macro.
file(READ ${QOR_TOUCH_LIST} touch_list)
string(REPLACE "\\\n" "\n" touch_list "${touch_list}")
string(REGEX MATCHALL "\n *ROW\\([^\n]*" touch_rows "${touch_list}")
set(QOR_TOUCH_VALUES "")
foreach(kind CAPACITIVE RESISTIVE NO_DRIVER)
  set(QOR_TOUCH_${kind} "")
endforeach()
set(touch_row_pattern "^\n *ROW\\(([A-Z0-9_]+), ([0-9]+), ([a-z0-9_]+), (CAPACITIVE|RESISTIVE|NO_DRIVER), [A-Za-z0-9_]+, \"([^\"]*)\"\\) *$")
foreach(row IN LISTS touch_rows)
  if(NOT row MATCHES "${touch_row_pattern}")
    message(FATAL_ERROR "${QOR_TOUCH_LIST}: a row the build cannot read:${row}")
  endif()
  set(name ${CMAKE_MATCH_3})
  list(APPEND QOR_TOUCH_VALUES ${name})
  list(APPEND QOR_TOUCH_${CMAKE_MATCH_4} ${name})
  set(QOR_TOUCH_CHIP_${name} ${CMAKE_MATCH_1})
  set(QOR_TOUCH_IC_${name} ${CMAKE_MATCH_2})
  set(QOR_TOUCH_SOURCE_${name} "")
  if(CMAKE_MATCH_5)
    set(QOR_TOUCH_SOURCE_${name} ${qor_firmware_dir}/${CMAKE_MATCH_5})
  endif()
endforeach()
if(NOT QOR_TOUCH_VALUES)
  message(FATAL_ERROR "${QOR_TOUCH_LIST}: no touch rows found")
endif()
set_property(CACHE QOR_TOUCH PROPERTY STRINGS ${QOR_TOUCH_VALUES})

function(qor_firmware_defines out stack link touch)
  if(NOT stack STREQUAL "dt" AND NOT stack STREQUAL "ti")
    message(FATAL_ERROR "QOR_STACK='${stack}': expected dt or ti")
  endif()
  list(FIND QOR_LINK_VALUES "${link}" link_index)
  if(link_index LESS 0)
    message(FATAL_ERROR "QOR_LINK='${link}': expected one of ${QOR_LINK_VALUES}")
  endif()
  if(NOT touch IN_LIST QOR_TOUCH_VALUES)
    message(FATAL_ERROR "QOR_TOUCH='${touch}': expected one of ${QOR_TOUCH_VALUES}")
  endif()
  set(touch_ic ${QOR_TOUCH_IC_${touch}})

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

# The panel a stack drives, as <width> <height> in pixels: the display
# module of the virtual board starts with it.
function(qor_panel_size out stack)
  if(stack STREQUAL "ti")
    set(${out} 480 480 PARENT_SCOPE)
  else()
    set(${out} 800 480 PARENT_SCOPE)
  endif()
endfunction()

# Every macro name qor_firmware_defines() may set.
set(QOR_CONFIG_MACROS Touch_IC QOR_STACK_TI
  STM32_QSPI STM32_FSMC_8 STM32_FSMC_16 STM32_SPI
  INTERFACE_QSPI INTERFACE_8080_8B INTERFACE_8080_16B INTERFACE_SPI)

# Per-function frame sizes (.ci beside each object) for the stack-depth check.
set(QOR_FW_STACK_INFO_OPTIONS -fcallgraph-info=su)

# Sources compiled once must not depend on the configuration. Poisoning the
# configuration macros makes any use of one a compile error, in the source or in
# any header it includes; a translation unit that never names them preprocesses,
# and so compiles, to the same code whatever the image's macros are.
set(QOR_CONFIG_POISON_HEADER ${CMAKE_BINARY_DIR}/generated/qor_config_poison.h)
list(JOIN QOR_CONFIG_MACROS " " qor_poisoned)
file(CONFIGURE OUTPUT ${QOR_CONFIG_POISON_HEADER} CONTENT
  "// Generated by cmake/qor_firmware.cmake: the configuration macros, which\n// sources compiled once for every image must not use.\n#pragma GCC poison ${qor_poisoned}\n")

function(qor_firmware_prove_config_free target)
  target_compile_options(${target} PRIVATE -include ${QOR_CONFIG_POISON_HEADER} ${QOR_FW_STACK_INFO_OPTIONS})
endfunction()

# qor_firmware_config_free_objects(<source>...): the object library
# qor_fw_config_free that every target image links.
function(qor_firmware_config_free_objects)
  add_library(qor_fw_config_free OBJECT ${ARGN})
  target_compile_definitions(qor_fw_config_free PRIVATE QOR_TARGET=1)
  target_include_directories(qor_fw_config_free PRIVATE ${QOR_FW_INCLUDE_DIRS})
  target_link_libraries(qor_fw_config_free PRIVATE ${QOR_FW_LIBRARIES})
  qor_firmware_prove_config_free(qor_fw_config_free)
endfunction()

function(qor_firmware id)
  cmake_parse_arguments(FW "" "STACK;LINK;TOUCH;SIM_NAME;ELF_NAME" "TEST_DEFINES" ${ARGN})
  qor_firmware_defines(defs "${FW_STACK}" "${FW_LINK}" "${FW_TOUCH}")
  qor_firmware_sources(sources "${FW_STACK}" "${FW_LINK}" "${FW_TOUCH}")

  if(QOR_TARGET)
    if(NOT FW_ELF_NAME)
      return()
    endif()
    set(elf ${FW_ELF_NAME})
    set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    if(FW_TEST_DEFINES)
      set(shared_objects "")
      list(APPEND sources ${QOR_FW_TARGET_SOURCES})
    else()
      set(shared_objects qor_fw_config_free)
      list(REMOVE_ITEM sources ${QOR_FW_CONFIG_FREE_SOURCES})
    endif()
    # The configuration note, so that qor-sim wires the board for the image it is given.
    add_executable(${elf} ${sources} ${QOR_FW_IMAGE_NOTE_SOURCE})
    set_target_properties(${elf} PROPERTIES SUFFIX ".elf")
    target_compile_definitions(${elf} PRIVATE ${defs} ${FW_TEST_DEFINES} QOR_TARGET=1)
    if(FW_STACK STREQUAL "ti")
      target_compile_definitions(${elf} PRIVATE QOR_STACK_TI)
    endif()
    target_compile_options(${elf} PRIVATE ${QOR_FW_STACK_INFO_OPTIONS})
    target_include_directories(${elf} PRIVATE ${QOR_FW_INCLUDE_DIRS})
    target_link_libraries(${elf} PRIVATE ${shared_objects} ${QOR_FW_LIBRARIES})
    target_link_options(${elf} PRIVATE
      -T${QOR_FW_LINKER_SCRIPT}
      -Wl,-Map=${bin}/${elf}.map
      -Wl,--print-memory-usage)
    set_target_properties(${elf} PROPERTIES LINK_DEPENDS ${QOR_FW_LINKER_SCRIPT})
    add_custom_command(TARGET ${elf} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${bin}/${elf}.bin
      COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${elf}> ${bin}/${elf}.hex
      COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${elf}>
      VERBATIM)
    # The stack check writes its report only when the worst case fits, so a
    # failing image fails every build until it is fixed.
    set(stack_depth ${CMAKE_SOURCE_DIR}/tools/stack_depth/stack_depth.py)
    add_custom_command(OUTPUT ${bin}/${elf}.stack
      COMMAND ${Python3_EXECUTABLE} ${stack_depth} --map ${bin}/${elf}.map
              --report ${bin}/${elf}.stack $<TARGET_FILE:${elf}>
      DEPENDS ${elf} ${stack_depth}
      COMMENT "Worst-case stack depth of ${elf}.elf"
      VERBATIM)
    add_custom_target(${elf}_stack_depth ALL DEPENDS ${bin}/${elf}.stack)
  else()
    set(lib qor_fw_${id})
    add_library(${lib} STATIC ${sources} ${QOR_FW_HOST_SOURCES})
    target_compile_definitions(${lib} PUBLIC ${defs} QOR_HOST=1 PRIVATE ${FW_TEST_DEFINES})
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
    target_link_libraries(${lib} PUBLIC qor_sim ${QOR_FW_LIBRARIES} qor_host_firmware_state)
    # The firmware's heap calls go through qor_host_firmware_state, and its
    # globals are gathered into one range, so that each board of a process
    # starts the firmware as a power-on would.
    add_custom_command(TARGET ${lib} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --redefine-sym malloc=qor_firmware_malloc --redefine-sym calloc=qor_firmware_calloc
              --redefine-sym free=qor_firmware_free $<TARGET_FILE:${lib}>
      VERBATIM)
    target_link_options(${lib} INTERFACE -Wl,-T,${QOR_FW_STATE_LINKER_SCRIPT})
    set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${QOR_FW_STATE_LINKER_SCRIPT})
    set_target_properties(${lib} PROPERTIES
      QOR_STACK ${FW_STACK} QOR_LINK ${FW_LINK} QOR_TOUCH ${FW_TOUCH})
    if(FW_SIM_NAME)
      qor_sim_executable(${FW_SIM_NAME} ${lib} ${FW_STACK} ${FW_LINK} ${FW_TOUCH})
    endif()
  endif()
endfunction()
