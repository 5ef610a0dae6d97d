# Command exchange and memory transfer against an lpcsim process on loopback.
# Links the driver's objects with the real platform so the internal transfer
# functions can be timed directly.
add_executable(protocol_bench ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp
               $<TARGET_OBJECTS:kv_core_objects> ${PROJECT_SOURCE_DIR}/src/platform/posix.cpp)
target_include_directories(protocol_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                                  ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(protocol_bench PRIVATE KV_BUILDING_DRIVER
                           KV_LPCSIM_PATH="${PROJECT_BINARY_DIR}/tools/lpcsim/lpcsim"
                           KV_DRIVER_PATH="")
target_link_libraries(protocol_bench PRIVATE dl)
