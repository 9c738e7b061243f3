# Shared build conventions: output layout, run-paths, warnings, sanitizers and helpers for
# libraries, programs, addons and tests.
#
# Layout of the build tree:
#   out/           programs and addons (run-path $ORIGIN/lib)
#   out/lib/       shared libraries    (run-path $ORIGIN)
#   out/tests/     test programs       (run-path $ORIGIN/../lib)
#   out/bench/     benchmark programs  (run-path $ORIGIN/../lib)

set(TM_OUT_DIR "${CMAKE_BINARY_DIR}/out")
set(TM_LIB_DIR "${TM_OUT_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${TM_OUT_DIR}")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${TM_LIB_DIR}")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/archive")
# The run-paths above are the shipped ones; use them in the build tree as well, so what is tested is
# what ships.
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_SKIP_BUILD_RPATH OFF)

# Every target links tm_common: language level, warnings, the Boost.Thread ABI and reproducible
# floating point (golden values in the planner and geometry must not depend on fused operations).
add_library(tm_common INTERFACE)
target_compile_features(tm_common INTERFACE cxx_std_17)
target_compile_options(tm_common INTERFACE
  -Wall -Wextra
  $<$<BOOL:${TM_WERROR}>:-Werror>
  -ffp-contract=off)
target_compile_definitions(tm_common INTERFACE
  BOOST_THREAD_VERSION=4
  BOOST_ALLOW_DEPRECATED_HEADERS
  BOOST_BIND_GLOBAL_PLACEHOLDERS)

if(TM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options("-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan_ignorelist.txt")
  endif()
elseif(TM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Boost.Asio's fences are unknown to TSan; g++ warns at every use (-Wtsan), which is not ours.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT TM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TM_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Python is not built with a sanitizer: a test that loads one of our libraries into it (ctypes)
# needs the runtime preloaded. Append TM_PYTHON_SANITIZER_ENV (it starts with ";") to such a
# test's ENVIRONMENT. Node.js takes the AddressSanitizer runtime the same way (tm_add_node_test).
set(TM_PYTHON_SANITIZER_ENV "")
if(NOT TM_SANITIZE STREQUAL "")
  string(REPLACE "address" "asan" runtime "${TM_SANITIZE}")
  string(REPLACE "thread" "tsan" runtime "${runtime}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
                  OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # libstdc++ is preloaded too, so that the runtime finds the C++ throw it intercepts (Python does
  # not load it itself); the interpreter's own allocations at exit are not ours to find.
  set(TM_PYTHON_SANITIZER_ENV ";LD_PRELOAD=${runtime_path}:libstdc++.so.6;ASAN_OPTIONS=detect_leaks=0")
endif()
# In the fuzz tree every library carries coverage instrumentation, so libFuzzer is guided by the
# code under test and not only by its harness; the fuzz targets add the fuzzer runtime themselves.
if(TM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tm_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE <dir>...] [HIDDEN])
# A shared library lib<name>.so in out/lib, run-path $ORIGIN. INCLUDE (the public include
# directories) defaults to ./include.
# HIDDEN: symbols are hidden unless the code exports them (the library's *_EXPORT macro), and the
# sources are compiled once into an object library <name>_objects, from which the shared library is
# linked; tests and fuzz targets of internals link <name>_objects instead of the shared library.
# Compile settings of the library's own sources (definitions, private options) go on <name>_objects.
function(tm_add_library name)
  cmake_parse_arguments(A "HIDDEN" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  if(NOT A_INCLUDE)
    set(A_INCLUDE "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  if(A_HIDDEN)
    add_library(${name}_objects OBJECT ${A_SOURCES})
    target_include_directories(${name}_objects PUBLIC "${A_INCLUDE}")
    # Whoever links the objects links everything they need.
    target_link_libraries(${name}_objects PUBLIC tm_common ${A_PUBLIC_LIBS} ${A_PRIVATE_LIBS})
    set_target_properties(${name}_objects PROPERTIES
      CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
    # Static libraries linked in (compiled with default visibility) stay inside as well.
    target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL")
  else()
    add_library(${name} SHARED ${A_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${A_INCLUDE}")
  target_link_libraries(${name} PUBLIC tm_common ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN"
    LIBRARY_OUTPUT_DIRECTORY "${TM_LIB_DIR}")
endfunction()

# tm_add_program(<name> SOURCES ... [LIBS ...]): a program in out/, run-path $ORIGIN/lib.
function(tm_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tm_common ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/lib"
    RUNTIME_OUTPUT_DIRECTORY "${TM_OUT_DIR}")
endfunction()

# tm_add_addon(<name> SOURCES ... [LIBS ...]): a Node-API addon <name>.node in out/, run-path
# $ORIGIN/lib. The napi_* symbols come from the host process, so undefined symbols are allowed.
function(tm_add_addon name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tm_common tm_napi ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    INSTALL_RPATH "$ORIGIN/lib"
    LIBRARY_OUTPUT_DIRECTORY "${TM_OUT_DIR}")
endfunction()

# tm_add_gtest(<name> SOURCES ... [LIBS ...] [ENV ...] [LABELS ...])
# A GoogleTest program in out/tests, registered with CTest as one test named <name>. A program that
# skipped any test (and failed none) shows as skipped in CTest.
function(tm_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT TM_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(NOT TARGET tm_gtest_main)
    add_library(tm_gtest_main OBJECT "${PROJECT_SOURCE_DIR}/cmake/gtest_main/gtest_main.cpp")
    target_link_libraries(tm_gtest_main PRIVATE tm_common GTest::gtest)
  endif()
  target_link_libraries(${name} PRIVATE tm_common GTest::gtest GTest::gmock tm_gtest_main ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../lib"
    RUNTIME_OUTPUT_DIRECTORY "${TM_OUT_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TM_SOURCE_DIR=${CMAKE_SOURCE_DIR};TM_SHARED_DATA=${CMAKE_SOURCE_DIR}/../shared/data;${A_ENV}"
    LABELS "${A_LABELS}"
    SKIP_RETURN_CODE 77)
endfunction()

# tm_add_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark program in out/bench.
# Benchmarks never run as tests.
function(tm_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tm_common benchmark::benchmark ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../lib"
    RUNTIME_OUTPUT_DIRECTORY "${TM_OUT_DIR}/bench")
endfunction()

# tm_add_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer target in out/fuzz (clang, TM_FUZZ=ON).
function(tm_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE tm_common ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "$ORIGIN/../lib"
    RUNTIME_OUTPUT_DIRECTORY "${TM_OUT_DIR}/fuzz")
endfunction()

# tm_add_child_dirs(): adds every direct child folder of the current source folder that has a
# CMakeLists.txt, in name order (used by bench/ and fuzz/, one folder per library).
function(tm_add_child_dirs)
  file(GLOB dirs LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT dirs)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# tm_add_node_addon(<name> SOURCES ... [LIBS ...]): a Node-API addon <name>.node (tm_add_addon) and
# the same binary under the Electron deliverable's name, <name>_electron.node: one Node-API binary
# serves plain Node.js and Electron.
function(tm_add_node_addon name)
  tm_add_addon(${name} ${ARGN})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${name}>"
            "${TM_OUT_DIR}/${name}_electron.node"
    VERBATIM)
endfunction()

# tm_add_node_test(<name> FILES ... [ENV ...]): one CTest test that runs the
# given JavaScript test files with Node's built-in runner (node --test).
function(tm_add_node_test name)
  cmake_parse_arguments(A "" "" "FILES;ENV" ${ARGN})
  if(NOT TM_TESTS)
    return()
  endif()
  if(NOT TM_NODE)
    message(FATAL_ERROR "node not found: the JavaScript tests need Node.js")
  endif()
  set(sanitizer_env "")
  if(TM_SANITIZE STREQUAL "thread")
    # ThreadSanitizer sees races only where every part of the program is built with it, and Node's
    # own atomics are not.
    add_test(NAME ${name} COMMAND sh -c "echo 'skipped: Node.js cannot load addons built with -fsanitize=thread'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  elseif(TM_SANITIZE STREQUAL "address")
    # Preloaded as for Python. Leak detection stays off for Node itself: it does not collect at
    # exit, so every native object still alive then (an external's finaliser record, the deferred
    # of a Promise left pending) would be reported as leaked; the libraries' own tests look for ours.
    set(sanitizer_env "${TM_PYTHON_SANITIZER_ENV}")
  endif()
  add_test(NAME ${name} COMMAND "${TM_NODE}" --test ${A_FILES})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TM_OUT_DIR=${TM_OUT_DIR};TM_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}${sanitizer_env}")
endfunction()
