# Helpers that turn one source directory into a library and its test binary.
# Every *.cpp in the directory belongs to the library except *_test.cpp,
# which go into the directory's test binary.

function(quorvel_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS})
endfunction()

# quorvel_library(NAME dir [DEPS ...])
function(quorvel_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${dir}/..")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quorvel_apply_warnings(${name})
endfunction()

# quorvel_tests(NAME dir [DEPS ...]): a GoogleTest binary of dir/*_test.cpp.
function(quorvel_tests name dir)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_DEPS_DIR="${QUORVEL_DEPS_DIR}"
    QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUORVEL_TEST_WHISPER_MODEL="${QUORVEL_TEST_WHISPER_MODEL}")
  add_dependencies(${name} test_whisper_model)
  quorvel_apply_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
