# cmake -P script: writes OUTPUT, a C++ source holding the bytes of MODEL_1
# and MODEL_2 behind embedded_echo_model_1() and embedded_echo_model_2().

function(append_model_array var file name)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  set(${var} "${${var}}alignas(16) const uint8_t ${name}[${byte_count}] = {\n${bytes}\n};\n" PARENT_SCOPE)
endfunction()

set(text "// Generated from the committed echo models; do not edit.\n#include \"echo/echo_model.h\"\n\nnamespace quorvel::stt {\n\nnamespace {\n\n")
append_model_array(text "${MODEL_1}" "MODEL_1_BYTES")
append_model_array(text "${MODEL_2}" "MODEL_2_BYTES")
string(APPEND text "\n}  // namespace\n\n")
string(APPEND text "std::span<const uint8_t> embedded_echo_model_1() { return MODEL_1_BYTES; }\n")
string(APPEND text "std::span<const uint8_t> embedded_echo_model_2() { return MODEL_2_BYTES; }\n")
string(APPEND text "\n}  // namespace quorvel::stt\n")
file(WRITE "${OUTPUT}" "${text}")
