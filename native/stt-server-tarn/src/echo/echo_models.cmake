# Included by the server's CMakeLists inside the quorvel_stt_echo block.
# Embeds the committed echo-suppression models as byte arrays in a source
# generated at build time, and links the real FFT library.

find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED)
target_link_libraries(quorvel_stt_echo PUBLIC kissfft::kissfft-float)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(echo_model_dir "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/models")
set(echo_model_files "${echo_model_dir}/echo_mask.onnx" "${echo_model_dir}/echo_time.onnx")
set(echo_embed_script "${CMAKE_SOURCE_DIR}/tools/echo/embed_echo_models.py")
set(echo_model_source "${CMAKE_CURRENT_BINARY_DIR}/echo_model_data.cpp")
add_custom_command(
  OUTPUT "${echo_model_source}"
  COMMAND Python3::Interpreter "${echo_embed_script}" "${echo_model_source}" ${echo_model_files}
  DEPENDS ${echo_model_files} "${echo_embed_script}"
  COMMENT "Embedding the echo-suppression models"
  VERBATIM)
target_sources(quorvel_stt_echo PRIVATE "${echo_model_source}")
