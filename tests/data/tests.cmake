# A debug log written once by the driver (golden.log) and its known text
# (golden.txt). The decoders must turn the stored bytes into that text
# whatever the driver's substitution table becomes, so that logs users keep
# still decode after an upgrade. The unit test DriverTest.DebugLogBytesAreTheGoldenLogs
# holds the driver to writing those bytes.
set(KV_GOLDEN_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TARGET kvlog)
  add_test(NAME kvlog.golden_log
           COMMAND ${CMAKE_COMMAND} -DDECODER=$<TARGET_FILE:kvlog> -DLOG=${KV_GOLDEN_DIR}/golden.log
                   -DEXPECTED=${KV_GOLDEN_DIR}/golden.txt -DOUT=${CMAKE_CURRENT_BINARY_DIR}/kvlog_golden.txt
                   -P ${KV_GOLDEN_DIR}/decode_matches.cmake)
  set_tests_properties(kvlog.golden_log PROPERTIES LABELS unit)
endif()
if(TARGET kvflash)
  add_test(NAME kvflash.golden_log
           COMMAND ${CMAKE_COMMAND} -DDECODER=$<TARGET_FILE:kvflash> -DCOMMAND=log-decode
                   -DLOG=${KV_GOLDEN_DIR}/golden.log -DEXPECTED=${KV_GOLDEN_DIR}/golden.txt
                   -DOUT=${CMAKE_CURRENT_BINARY_DIR}/kvflash_golden.txt -P ${KV_GOLDEN_DIR}/decode_matches.cmake)
  set_tests_properties(kvflash.golden_log PROPERTIES LABELS kvflash)
endif()
