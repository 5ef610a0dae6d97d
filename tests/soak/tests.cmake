# The fault soak: kv_soak loads the built library as a host does and runs
# cycles of connect, erase, program, blank check, verify and read-back against lpcsim
# processes with faults, checking every report against the target's flash
# file. CTest runs a short soak; run it by hand for long ones:
#   build/tests/kv_soak --cycles 1000 --drop 0.02 --corrupt 0.01 --duplicate 0.01 --jobs 12
# (--retries N runs every worker's driver with KV_LINK_RETRIES=N)
if(TARGET lpcsim_core AND TARGET KestrovanARMEthernet)
  file(GLOB KV_SOAK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_executable(kv_soak ${KV_SOAK_SOURCES})
  target_include_directories(kv_soak PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/..)
  # lpcsim_core for the device's sector map as the target has it; GoogleTest
  # only because the integration harness that starts lpcsim includes it.
  target_link_libraries(kv_soak PRIVATE lpcsim_core GTest::gtest dl)
  add_dependencies(kv_soak KestrovanARMEthernet lpcsim)
  target_compile_definitions(kv_soak PRIVATE
    KV_DRIVER_PATH="$<TARGET_FILE:KestrovanARMEthernet>"
    KV_LPCSIM_PATH="$<TARGET_FILE:lpcsim>")
  # Short: with link recovery on (--retries 3), where most subtle faults sit,
  # under every kind of fault at once (loss, corruption, copies early and
  # late, reordering both ways, commands handled twice), and a budget that
  # lets every cycle run (about 45 s here with 4 workers; a worker per network
  # namespace where the machine allows one, else a single worker). The
  # workers' targets are in namespaces of their own, so it runs beside the
  # other UDP tests.
  add_test(NAME soak.short
           COMMAND kv_soak --seed 21 --cycles 40 --budget 240 --jobs 4 --retries 3
                           --drop 0.01 --corrupt 0.01 --duplicate 0.01 --reorder 0.01
                           --late-duplicate 0.01:0.5-30 --duplicate-in 0.01 --segments 2 --segment-bytes 600)
  set_tests_properties(soak.short PROPERTIES LABELS soak TIMEOUT 300)
endif()
