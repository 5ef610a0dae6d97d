# End-to-end runs of kvflash against lpcsim processes, with figures from
# lpcsim's summary and trace and the driver's debug log (run by hand:
# build/bench/erase_runs_bench, build/bench/pacing_bench,
# build/bench/kvflash_bench).
if(TARGET kvflash AND TARGET lpcsim)
  foreach(bench erase_runs_bench pacing_bench kvflash_bench)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
    target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${bench} PRIVATE
      KV_LPCSIM_PATH="$<TARGET_FILE:lpcsim>"
      KV_KVFLASH_PATH="$<TARGET_FILE:kvflash>"
      KV_DRIVER_PATH="$<TARGET_FILE:KestrovanARMEthernet>")
    add_dependencies(${bench} lpcsim kvflash KestrovanARMEthernet)
  endforeach()
endif()
