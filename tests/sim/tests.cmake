# Tests of the simulated target, through hosts that are not the driver.
if(TARGET lpcsim_core)
  set(KV_SIM_TESTS ${CMAKE_CURRENT_LIST_DIR})

  # In-process: the model, its faults, the command line.
  add_executable(lpcsim_tests ${KV_SIM_TESTS}/target_test.cpp ${KV_SIM_TESTS}/faults_test.cpp
                              ${KV_SIM_TESTS}/options_test.cpp)
  target_link_libraries(lpcsim_tests PRIVATE lpcsim_server GTest::gtest GTest::gtest_main)
  target_compile_definitions(lpcsim_tests PRIVATE LPCSIM_MANUAL="${PROJECT_SOURCE_DIR}/man/lpcsim.1")
  gtest_discover_tests(lpcsim_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS sim)

  # The server process over real UDP, on loopback addresses of each test
  # process's own, so these run in parallel with the other UDP tests.
  add_executable(lpcsim_udp_tests ${KV_SIM_TESTS}/server_test.cpp ${KV_SIM_TESTS}/fault_trace_test.cpp)
  target_include_directories(lpcsim_udp_tests PRIVATE ${KV_SIM_TESTS})
  target_link_libraries(lpcsim_udp_tests PRIVATE lpcsim_server GTest::gtest GTest::gtest_main)
  target_compile_definitions(lpcsim_udp_tests PRIVATE KV_LPCSIM_PATH="$<TARGET_FILE:lpcsim>")
  add_dependencies(lpcsim_udp_tests lpcsim)
  gtest_discover_tests(lpcsim_udp_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS sim)

  # Independent oracles: Python's binascii for the codec, and a Python host
  # over UDP.
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_executable(lpcsim_uu_tool ${KV_SIM_TESTS}/uu_tool.cpp)
  target_link_libraries(lpcsim_uu_tool PRIVATE lpcsim_core)
  add_test(NAME lpcsim_uu_against_binascii
           COMMAND Python3::Interpreter ${KV_SIM_TESTS}/uu_oracle_test.py $<TARGET_FILE:lpcsim_uu_tool>)
  add_test(NAME lpcsim_udp_with_binascii
           COMMAND Python3::Interpreter ${KV_SIM_TESTS}/udp_binascii_test.py $<TARGET_FILE:lpcsim>)
  set_tests_properties(lpcsim_uu_against_binascii PROPERTIES LABELS sim)
  set_tests_properties(lpcsim_udp_with_binascii PROPERTIES LABELS sim)
endif()
