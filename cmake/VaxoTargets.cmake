# Helpers that keep every folder's CMakeLists short: a folder is one library whose
# sources are the .cpp files below it, headers beside them, included as "<folder>/<file>.h".
# g++ 12 reports false positives from inlined std::string code at -O2 (stringop-overflow,
# restrict, array-bounds, maybe-uninitialized); they stay off so warnings stay errors.
set(VAXO_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict -Wno-array-bounds
    -Wno-error=maybe-uninitialized)

# Precompiled headers: the JSON library and the standard headers that nearly every source
# includes. They cut a clean build (CI) by a large share.
set(VAXO_PCH <nlohmann/json.hpp> <string> <string_view> <vector> <map> <memory> <optional>
    <functional> <variant> <mutex> <chrono>)

# Unity builds (scripts/build turns them on; a plain configure compiles file by file): the
# sources of a target that calls vaxo_unity are compiled VAXO_UNITY_BATCH_SIZE at a time, in
# source order (folder by folder), so the headers and templates they share are compiled once per
# batch. The sources of a batch share one file scope, and a new source shifts the batches: a name
# that a source declares at file scope (in an anonymous namespace, static, a const variable, an
# alias, a using-declaration) must not be declared by another source of the target in the same or
# an enclosing namespace, overloads included, unless both are the same alias or using-declaration
# word for word (`using vaxo_core::Json;`); a using-directive goes into the function that needs
# it. scripts/check-unity-names checks this (a ctest entry, so CI fails on a pair it finds).
option(VAXO_UNITY_BUILD "Compile the targets that allow it in batches of sources" OFF)
set(VAXO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

function(vaxo_unity target)
  if(VAXO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VAXO_UNITY_BATCH_SIZE})
  endif()
endfunction()

function(vaxo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VAXO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_precompile_headers(${name} PRIVATE ${VAXO_PCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest program per tests/<folder>, from the .cpp files directly in it and in the
# sub-folders named by SUBDIRS (one per plug-in); other sub-folders hold helper programs that a
# suite's CMakeLists adds itself.
function(vaxo_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${VAXO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE ${VAXO_PCH} <gtest/gtest.h>)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# One benchmark program per bench/*.cpp file.
function(vaxo_benchmark file)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(stem ${file} NAME_WE)
  # Benchmarks run on the program's allocator and its settings (vaxo/allocator.cpp).
  add_executable(bench_${stem} ${file} ${PROJECT_SOURCE_DIR}/vaxo/allocator.cpp)
  target_compile_options(bench_${stem} PRIVATE ${VAXO_WARNINGS})
  target_include_directories(bench_${stem} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${stem} PRIVATE ${ARG_DEPS} benchmark::benchmark PkgConfig::JEMALLOC)
endfunction()
