# Included by the server's CMakeLists inside the quorvel_stt_echo block.
# Embeds the committed echo-suppression models into the library with the
# assembler's .incbin (embedded_echo_models.cpp), and links the real FFT
# library.

# KissFFT (BSD-3-Clause) in its float build; the programs link no GPL
# library (THIRD_PARTY_NOTICES.md).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
target_link_libraries(quorvel_stt_echo PRIVATE PkgConfig::KISSFFT)

set(echo_model_dir "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/models")
set(echo_model_1 "${echo_model_dir}/echo_mask.onnx")
set(echo_model_2 "${echo_model_dir}/echo_time.onnx")
set_source_files_properties(
  "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/embedded_echo_models.cpp"
  TARGET_DIRECTORY quorvel_stt_echo
  PROPERTIES
    COMPILE_DEFINITIONS "QUORVEL_ECHO_MODEL_1_PATH=\"${echo_model_1}\";QUORVEL_ECHO_MODEL_2_PATH=\"${echo_model_2}\""
    OBJECT_DEPENDS "${echo_model_1};${echo_model_2}")

# The committed models are what their scripts in tools/echo write, byte for
# byte: the shipped pair and the unit tests' pass-through pair.
set(echo_rebuilt "${CMAKE_CURRENT_BINARY_DIR}/echo-models-rebuilt")
set(echo_make_models "${CMAKE_SOURCE_DIR}/tools/echo/make_echo_models.py")
set(echo_testdata "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/testdata")
add_test(
  NAME EchoModels.CommittedModelsRebuildByteForByte
  COMMAND
    /bin/sh -c
    "'${Python3_EXECUTABLE}' '${echo_make_models}' '${echo_rebuilt}/shipped' \
 && '${Python3_EXECUTABLE}' '${echo_make_models}' --passthrough '${echo_rebuilt}/passthrough' \
 && cmp '${echo_model_1}' '${echo_rebuilt}/shipped/echo_mask.onnx' \
 && cmp '${echo_model_2}' '${echo_rebuilt}/shipped/echo_time.onnx' \
 && cmp '${echo_testdata}/echo_mask.onnx' '${echo_rebuilt}/passthrough/echo_mask.onnx' \
 && cmp '${echo_testdata}/echo_time.onnx' '${echo_rebuilt}/passthrough/echo_time.onnx'")
