# Helpers that make every library, program and test binary of ours, so that
# each gets the same warnings, definitions and CTest properties. A library
# or test binary is a directory's sources: every *.cpp under it belongs to
# the library except *_test.cpp, which go into the directory's test binary,
# and main.cpp.

function(quorvel_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS})
endfunction()

# The sources of dir (and its subfolders with RECURSE) whose paths match
# none of the EXCLUDE regular expressions.
function(quorvel_collect_sources out dir pattern recurse)
  if(recurse)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/${pattern}")
  else()
    file(GLOB found CONFIGURE_DEPENDS "${dir}/${pattern}")
  endif()
  foreach(regex IN LISTS ARGN)
    list(FILTER found EXCLUDE REGEX "${regex}")
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no sources matching ${pattern} under ${dir}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quorvel_library(NAME dir [RECURSE] [INCLUDE_DIR d] [PRIVATE_INCLUDE_DIR d]
#                 [EXCLUDE regex...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library of dir's sources; INCLUDE_DIR (default dir/..) is public.
function(quorvel_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "INCLUDE_DIR;PRIVATE_INCLUDE_DIR" "EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  quorvel_collect_sources(sources "${dir}" "*.cpp" "${ARG_RECURSE}"
    "_test\\.cpp$" "/main\\.cpp$" ${ARG_EXCLUDE})
  add_library(${name} STATIC ${sources})
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR "${dir}/..")
  endif()
  target_include_directories(${name} PUBLIC "${ARG_INCLUDE_DIR}")
  if(ARG_PRIVATE_INCLUDE_DIR)
    target_include_directories(${name} PRIVATE "${ARG_PRIVATE_INCLUDE_DIR}")
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quorvel_apply_warnings(${name})
endfunction()

# quorvel_program(NAME SOURCES ... [DEPS ...] [INCLUDE_DIRS ...]
#                 [OUTPUT_DIRECTORY d] [RPATH r] [INSTALL])
# An executable of ours: a program, a tool or a probe the tests run.
function(quorvel_program name)
  cmake_parse_arguments(ARG "INSTALL" "OUTPUT_DIRECTORY;RPATH" "SOURCES;DEPS;INCLUDE_DIRS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  quorvel_apply_warnings(${name})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
  if(ARG_RPATH)
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${ARG_RPATH}" INSTALL_RPATH "${ARG_RPATH}")
  endif()
  if(ARG_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# Labels from test suite names. A suite whose name ends in "Whisper" or
# "WhisperTest" runs recognition with whisper.cpp, which takes up to four
# threads per call: its tests get the label "whisper". One ending in "Soak"
# or "SoakTest" runs long (minutes on two cores): label "soak", which only
# the soak stage runs. A test with either label counts as that many
# processors, so that `ctest -j` does not oversubscribe the machine.
set(QUORVEL_WHISPER_PROCESSORS 4)
set(QUORVEL_WHISPER_SUITES "*Whisper.*:*WhisperTest.*")
set(QUORVEL_SOAK_SUITES "*Soak.*:*SoakTest.*")

# The CTest properties of a test with this label (or none), time-out and
# processors.
function(quorvel_test_properties out label timeout processors)
  if(label MATCHES "^(whisper|soak)$" AND processors LESS QUORVEL_WHISPER_PROCESSORS)
    set(processors ${QUORVEL_WHISPER_PROCESSORS})
  endif()
  if(label STREQUAL "soak" AND timeout LESS 1800)
    set(timeout 1800)
  endif()
  set(properties TIMEOUT ${timeout} PROCESSORS ${processors})
  if(label)
    list(APPEND properties LABELS ${label})
  endif()
  set(${out} ${properties} PARENT_SCOPE)
endfunction()

# Registers a GoogleTest binary's tests with CTest one by one. A binary's
# own LABEL goes on all of its tests; otherwise each suite's name gives its
# label (above).
function(quorvel_discover_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS;LABEL" "" ${ARGN})
  if(ARG_LABEL)
    quorvel_test_properties(properties "${ARG_LABEL}" ${ARG_TIMEOUT} ${ARG_PROCESSORS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    return()
  endif()
  quorvel_test_properties(properties "" ${ARG_TIMEOUT} ${ARG_PROCESSORS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${QUORVEL_WHISPER_SUITES}:${QUORVEL_SOAK_SUITES}"
    PROPERTIES ${properties})
  quorvel_test_properties(properties whisper ${ARG_TIMEOUT} ${ARG_PROCESSORS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    TEST_FILTER "${QUORVEL_WHISPER_SUITES}-${QUORVEL_SOAK_SUITES}"
    PROPERTIES ${properties})
  quorvel_test_properties(properties soak ${ARG_TIMEOUT} ${ARG_PROCESSORS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${QUORVEL_SOAK_SUITES}"
    PROPERTIES ${properties})
endfunction()

# Test sources are about half of what a build compiles, and much of each
# one's time went to parsing GoogleTest and GoogleMock. One object library
# precompiles the two headers once per build, and every test binary reuses
# it: all of them compile with the same flags.
function(quorvel_test_precompiled_headers)
  add_library(quorvel_test_pch OBJECT "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_pch.cpp")
  target_link_libraries(quorvel_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(quorvel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  quorvel_apply_warnings(quorvel_test_pch)
endfunction()

# quorvel_tests(NAME dir [RECURSE] [PATTERN glob] [EXCLUDE regex...]
#               [SOURCES extra...] [INCLUDE_DIRS ...] [DEPS ...]
#               [DEFINITIONS ...] [NEEDS target...]
#               [LABEL label] [PROCESSORS n] [TIMEOUT s])
# A GoogleTest binary of dir's *_test.cpp (or PATTERN). NEEDS names what the
# tests run (programs, tools), which must be built first. LABEL (such as
# "soak") goes on every test of the binary; PROCESSORS is what each counts
# as at least.
function(quorvel_tests name dir)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSE" "PATTERN;PROCESSORS;TIMEOUT;LABEL"
    "EXCLUDE;SOURCES;INCLUDE_DIRS;DEPS;DEFINITIONS;NEEDS" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*_test.cpp")
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  quorvel_collect_sources(tests "${dir}" "${ARG_PATTERN}" "${ARG_RECURSE}" ${ARG_EXCLUDE})
  add_executable(${name} ${tests} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_DEPS_DIR="${QUORVEL_DEPS_DIR}"
    QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUORVEL_TEST_WHISPER_MODEL="${QUORVEL_TEST_WHISPER_MODEL}"
    QUORVEL_TEST_WHISPER_MODEL_DIR="${QUORVEL_TEST_WHISPER_MODEL_DIR}"
    ${ARG_DEFINITIONS})
  add_dependencies(${name} test_whisper_model ${ARG_NEEDS})
  quorvel_apply_warnings(${name})
  target_precompile_headers(${name} REUSE_FROM quorvel_test_pch)
  quorvel_discover_tests(${name} TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS}
    LABEL "${ARG_LABEL}")
endfunction()

# quorvel_fuzz_target(NAME source DEPS ...)
# A libFuzzer program (the fuzz preset's build, where QUORVEL_FUZZ adds the
# instrumentation to all of our code).
function(quorvel_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS;INCLUDE_DIRS" ${ARGN})
  quorvel_program(${name} SOURCES "${source}" DEPS ${ARG_DEPS} INCLUDE_DIRS ${ARG_INCLUDE_DIRS}
    OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
