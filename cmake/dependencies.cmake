# Third-party libraries: ONNX Runtime (prebuilt, from deps/) and whisper.cpp
# (built from source in deps/). scripts/setup.sh puts both there.

# The library's real file, and the name programs load it by; the programs
# carry the real file under that name beside themselves.
set(QUORVEL_ORT_DIR "${QUORVEL_DEPS_DIR}/onnxruntime")
set(QUORVEL_ORT_LIBRARY "${QUORVEL_ORT_DIR}/lib/libonnxruntime.so.1.29.0")
set(QUORVEL_ORT_SONAME "libonnxruntime.so.1")
if(NOT EXISTS "${QUORVEL_ORT_LIBRARY}")
  message(FATAL_ERROR "ONNX Runtime is missing under ${QUORVEL_ORT_DIR}; run scripts/setup.sh --deps")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUORVEL_ORT_LIBRARY}"
  IMPORTED_SONAME "${QUORVEL_ORT_SONAME}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${QUORVEL_ORT_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_ORT_DIR}/include")

set(QUORVEL_WHISPER_DIR "${QUORVEL_DEPS_DIR}/whisper.cpp")
if(NOT EXISTS "${QUORVEL_WHISPER_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp is missing under ${QUORVEL_WHISPER_DIR}; run scripts/setup.sh --deps")
endif()
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
add_subdirectory("${QUORVEL_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

# The programs find libonnxruntime.so.1 beside themselves.
set(QUORVEL_RUNTIME_RPATH "$ORIGIN")

# The Silero model the server searches for beside its program.
set(QUORVEL_SILERO_MODEL "${CMAKE_SOURCE_DIR}/native/stt-server-tarn/models/silero-vad.onnx")
