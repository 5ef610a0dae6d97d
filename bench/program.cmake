# The program operation against an lpcsim process on loopback: throughput,
# datagrams, overhead over lpcsim answering alone, peak memory, and the
# send-delay floor. The driver's objects are linked with the real platform,
# whose datagrams are recorded for the replay (recording_platform.cpp).
add_executable(program_bench ${CMAKE_CURRENT_LIST_DIR}/program_bench.cpp
               $<TARGET_OBJECTS:kv_core_objects> ${CMAKE_CURRENT_LIST_DIR}/recording_platform.cpp)
target_include_directories(program_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                                 ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tools)
target_compile_definitions(program_bench PRIVATE KV_BUILDING_DRIVER
                           KV_LPCSIM_PATH="${PROJECT_BINARY_DIR}/tools/lpcsim/lpcsim"
                           KV_DRIVER_PATH="")
target_link_libraries(program_bench PRIVATE dl)
add_dependencies(program_bench lpcsim)
