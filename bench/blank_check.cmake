# The blank check against an lpcsim process on loopback, with the settings
# off and with link recovery; the driver's objects are linked with the real
# platform.
add_executable(blank_check_bench ${CMAKE_CURRENT_LIST_DIR}/blank_check_bench.cpp
               $<TARGET_OBJECTS:kv_core_objects> ${PROJECT_SOURCE_DIR}/src/platform/posix.cpp)
target_include_directories(blank_check_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                                     ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(blank_check_bench PRIVATE KV_BUILDING_DRIVER
                           KV_LPCSIM_PATH="${PROJECT_BINARY_DIR}/tools/lpcsim/lpcsim"
                           KV_DRIVER_PATH="")
target_link_libraries(blank_check_bench PRIVATE dl)
if(TARGET lpcsim)
  add_dependencies(blank_check_bench lpcsim)
endif()
