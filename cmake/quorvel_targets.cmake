# Helpers that turn a source directory into a library and its test binary.
# Every *.cpp under the directory belongs to the library except *_test.cpp,
# which go into the directory's test binary, and main.cpp.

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

# quorvel_library(NAME dir [RECURSE] [INCLUDE_DIR d] [EXCLUDE regex...] [DEPS ...])
# A static library of dir's sources; INCLUDE_DIR (default dir/..) is public.
function(quorvel_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "INCLUDE_DIR" "EXCLUDE;DEPS" ${ARGN})
  quorvel_collect_sources(sources "${dir}" "*.cpp" "${ARG_RECURSE}"
    "_test\\.cpp$" "/main\\.cpp$" ${ARG_EXCLUDE})
  add_library(${name} STATIC ${sources})
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR "${dir}/..")
  endif()
  target_include_directories(${name} PUBLIC "${ARG_INCLUDE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quorvel_apply_warnings(${name})
endfunction()

# quorvel_tests(NAME dir [RECURSE] [EXCLUDE regex...] [DEPS ...]
#               [MULTITHREADED filter PROCESSORS n]):
# a GoogleTest binary of dir's *_test.cpp. The tests that the GoogleTest
# filter MULTITHREADED selects run several threads each (whisper.cpp takes
# up to four), so CTest counts each as n processors and `ctest -j` does not
# oversubscribe the machine.
function(quorvel_tests name dir)
  if(NOT QUORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSE" "PROCESSORS;MULTITHREADED" "EXCLUDE;DEPS" ${ARGN})
  quorvel_collect_sources(tests "${dir}" "*_test.cpp" "${ARG_RECURSE}" ${ARG_EXCLUDE})
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVEL_DEPS_DIR="${QUORVEL_DEPS_DIR}"
    QUORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUORVEL_TEST_WHISPER_MODEL="${QUORVEL_TEST_WHISPER_MODEL}")
  add_dependencies(${name} test_whisper_model)
  quorvel_apply_warnings(${name})
  quorvel_discover_tests(${name} "${ARG_MULTITHREADED}" "${ARG_PROCESSORS}")
endfunction()

# Registers a GoogleTest binary's tests with CTest; those `multithreaded`
# selects (a GoogleTest filter; empty for none) count as `processors`.
function(quorvel_discover_tests name multithreaded processors)
  if(NOT multithreaded)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${multithreaded}"
    PROPERTIES TIMEOUT 300 PROCESSORS ${processors})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${multithreaded}"
    PROPERTIES TIMEOUT 300)
endfunction()
