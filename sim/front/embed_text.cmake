# Writes a C++ source that holds a text file as a string:
#   cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DHEADER=INCLUDE -DSYMBOL=NAME -P embed_text.cmake
# Every byte goes in as a \xHH escape, so no character of the text needs care.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
set(bytes "\"")
set(column 0)
foreach(at RANGE 0 ${hex_length} 2)
  if(at EQUAL hex_length)
    break()
  endif()
  string(SUBSTRING "${hex}" ${at} 2 byte)
  string(APPEND bytes "\\x${byte}")
  math(EXPR column "${column} + 1")
  if(column EQUAL 16)
    string(APPEND bytes "\"\n    \"")
    set(column 0)
  endif()
endforeach()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${name}; edit that file instead.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace qor::sim {\nnamespace {\n\n"
  "constexpr char kText[] =\n    ${bytes}\";\n\n"
  "}  // namespace\n\n"
  "const char* const ${SYMBOL} = kText;\n\n"
  "}  // namespace qor::sim\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
