# Fuzz targets. Every tests/fuzz/fuzz_<name>.cpp defines LLVMFuzzerTestOneInput
# and keeps its seed corpus in tests/fuzz/corpus/<name>/ (and, if it likes, a
# libFuzzer dictionary in tests/fuzz/<name>.dict). Each is linked with the core
# and the fake platform, so parsers of any subsystem can be fuzzed the same way.
#
# KV_FUZZ=ON (a clang build, see scripts/stages/20-fuzz.sh): each becomes the
# libFuzzer binary fuzz/fuzz_<name> in the build folder, and the target
# kv_fuzz_targets builds them all; the driver code is instrumented for
# coverage. Pair it with KV_SANITIZE=address,undefined.
#
# Any other build: each is linked with a replay main instead and runs its seed
# corpus as the test fuzz_replay.<name>, so the targets keep compiling and the
# corpus keeps passing between fuzz runs.
option(KV_FUZZ "Build the fuzz targets as libFuzzer binaries (needs clang)" OFF)

file(GLOB KV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)

if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KV_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  foreach(instrumented kv_core_objects kv_fake_platform lpcsim_core)
    if(TARGET ${instrumented})
      target_compile_options(${instrumented} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
  add_custom_target(kv_fuzz_targets)
endif()

foreach(source IN LISTS KV_FUZZ_SOURCES)
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${target})
  if(KV_FUZZ)
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE kv_fake_platform)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(kv_fuzz_targets ${target})
  else()
    add_executable(${target}_replay ${source} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    target_link_libraries(${target}_replay PRIVATE kv_fake_platform)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${target}_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  endif()
endforeach()

# kvflash's ELF and S-record readers: built from kvflash's own source.
foreach(target fuzz_image_forms fuzz_image_forms_replay)
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/kvflash/input/image_forms.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/kvflash)
  endif()
endforeach()
