# Included by the server's CMakeLists inside the quorvel_stt_echo block.
# Embeds the committed echo-suppression models into the library with the
# assembler's .incbin (embedded_echo_models.cpp).

set(echo_model_dir "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/models")
set(echo_mask_model "${echo_model_dir}/echo_mask.onnx")
set(echo_time_model "${echo_model_dir}/echo_time.onnx")
set_source_files_properties(
  "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/embedded_echo_models.cpp"
  TARGET_DIRECTORY quorvel_stt_echo
  PROPERTIES
    COMPILE_DEFINITIONS "QUORVEL_ECHO_MASK_MODEL_PATH=\"${echo_mask_model}\";QUORVEL_ECHO_TIME_MODEL_PATH=\"${echo_time_model}\""
    OBJECT_DEPENDS "${echo_mask_model};${echo_time_model}")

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
 && cmp '${echo_mask_model}' '${echo_rebuilt}/shipped/echo_mask.onnx' \
 && cmp '${echo_time_model}' '${echo_rebuilt}/shipped/echo_time.onnx' \
 && cmp '${echo_testdata}/echo_mask.onnx' '${echo_rebuilt}/passthrough/echo_mask.onnx' \
 && cmp '${echo_testdata}/echo_time.onnx' '${echo_rebuilt}/passthrough/echo_time.onnx'")
