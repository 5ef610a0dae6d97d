# Child programs that the programming tests run: a JIT module and a hex
# generator in one binary.
add_executable(kv_test_child ${CMAKE_CURRENT_LIST_DIR}/kv_test_child.cpp)
add_dependencies(kv_unit_tests kv_test_child)
target_compile_definitions(kv_unit_tests PRIVATE KV_TEST_CHILD_PATH="$<TARGET_FILE:kv_test_child>")
if(TARGET kv_integration_tests)
  add_dependencies(kv_integration_tests kv_test_child)
  target_compile_definitions(kv_integration_tests PRIVATE KV_TEST_CHILD_PATH="$<TARGET_FILE:kv_test_child>")
endif()
