# Included by the server's CMakeLists inside the quorvel_stt_echo block.
# Embeds the committed echo-suppression models as byte arrays in a source
# generated at build time, and links the real FFT library.

find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED)
target_link_libraries(quorvel_stt_echo PUBLIC kissfft::kissfft-float)

set(echo_model_dir "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/models")
set(echo_model_files "${echo_model_dir}/echo_mask.onnx" "${echo_model_dir}/echo_time.onnx")
set(echo_model_source "${CMAKE_CURRENT_BINARY_DIR}/echo_model_data.cpp")
add_custom_command(
  OUTPUT "${echo_model_source}"
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${echo_model_source}
          -DMODEL_1=${echo_model_dir}/echo_mask.onnx -DMODEL_2=${echo_model_dir}/echo_time.onnx
          -P "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/embed_echo_models.cmake"
  DEPENDS ${echo_model_files} "${CMAKE_CURRENT_SOURCE_DIR}/src/echo/embed_echo_models.cmake"
  COMMENT "Embedding the echo-suppression models"
  VERBATIM)
target_sources(quorvel_stt_echo PRIVATE "${echo_model_source}")
