# Throughput of the Intel HEX reader and writer beside srec_cat.
find_package(benchmark REQUIRED)
add_executable(hex_bench ${CMAKE_CURRENT_LIST_DIR}/hex_bench.cpp)
target_link_libraries(hex_bench PRIVATE kv_core benchmark::benchmark)
