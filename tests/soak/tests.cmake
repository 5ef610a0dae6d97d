# The fault soak: kv_soak loads the built library as a host does and runs
# cycles of connect, erase, program, blank check, verify and read-back against lpcsim
# processes with faults, checking every report against the target's flash
# file. CTest runs a short soak; `cmake --build build --target soak_long` a
# long one with every fault at once, or run it by hand:
#   build/tests/kv_soak --cycles 1000 --drop 0.02 --corrupt 0.01 --duplicate 0.01 --jobs 12
# (--retries N runs every worker's driver with KV_LINK_RETRIES=N; --jitter MS,
# --burst P:N, --reset-at N[:MS] and --outage N:S give every target those
# faults, and the cycles' own further faults include resets, outages and
# answers that overtake each other)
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
  # under every kind of fault at once (loss, bursts of loss, corruption,
  # copies early and late, reordering both ways, commands handled twice; some
  # cycles also a reset of the target, an outage or answers that overtake
  # each other), and a budget that lets every cycle run (about 30 s here with
  # 4 workers; a worker per network namespace where the machine allows one,
  # else a single worker). The workers' targets are in namespaces of their
  # own, so it runs beside the other UDP tests.
  add_test(NAME soak.short
           COMMAND kv_soak --seed 21 --cycles 40 --budget 240 --jobs 4 --retries 3
                           --drop 0.01 --corrupt 0.01 --duplicate 0.01 --reorder 0.01
                           --late-duplicate 0.01:0.5-30 --duplicate-in 0.01 --burst 0.001:4
                           --segments 2 --segment-bytes 600)
  set_tests_properties(soak.short PROPERTIES LABELS soak TIMEOUT 300)
  # Long, on demand: the driver's own retries (10, as kvflash sets them),
  # larger images, answers scattered by up to 10 ms, bursts, and a reset and
  # an outage of every target besides the cycles' own; no cycle starts after
  # an hour (with --jitter 20 a cycle took 110 s on average with 6 workers).
  add_custom_target(soak_long
                    COMMAND kv_soak --cycles 400 --budget 3600 --jobs 8 --retries 10
                            --drop 0.01 --corrupt 0.01 --duplicate 0.01 --reorder 0.01
                            --late-duplicate 0.01:0.5-60 --duplicate-in 0.01 --jitter 10 --burst 0.002:8
                            --reset-at 150:500 --outage 400:2
                            --segments 3 --segment-bytes 4096
                    DEPENDS kv_soak USES_TERMINAL)
endif()
