# The simulated target's throughput on loopback (run by hand:
# <build>/bench/lpcsim_bench).
if(TARGET lpcsim)
  add_executable(lpcsim_bench ${CMAKE_CURRENT_LIST_DIR}/lpcsim_bench.cpp)
  target_include_directories(lpcsim_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/sim)
  target_link_libraries(lpcsim_bench PRIVATE lpcsim_server)
  target_compile_definitions(lpcsim_bench PRIVATE KV_LPCSIM_PATH="$<TARGET_FILE:lpcsim>")
  add_dependencies(lpcsim_bench lpcsim)
endif()
