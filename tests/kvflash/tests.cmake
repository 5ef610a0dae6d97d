# kvflash run as a process against lpcsim server processes on loopback, one
# CTest test per group. They share port 41825 with the other UDP tests.
if(TARGET kvflash AND TARGET lpcsim)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(KVFLASH_TEST_GROUPS Arguments Library Queries EraseAndBlankCheck ProgramVerifyRead Go Failures Cancel LogDecode
      Input Identification Naming Output)
  foreach(group IN LISTS KVFLASH_TEST_GROUPS)
    add_test(NAME kvflash.${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/kvflash_test.py ${group})
    set_tests_properties(kvflash.${group} PROPERTIES
      ENVIRONMENT "KVFLASH=$<TARGET_FILE:kvflash>;LPCSIM=$<TARGET_FILE:lpcsim>;KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      RESOURCE_LOCK udp41825
      LABELS kvflash
      TIMEOUT 300)
  endforeach()
  # kvflash --targets (many boards at once, ManyBoards is the integration
  # test over real UDP to four targets) and --report.
  foreach(group IN ITEMS ManyBoards TargetsFile Report)
    add_test(NAME kvflash.targets.${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/targets_test.py ${group})
    set_tests_properties(kvflash.targets.${group} PROPERTIES
      ENVIRONMENT "KVFLASH=$<TARGET_FILE:kvflash>;LPCSIM=$<TARGET_FILE:lpcsim>;KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      RESOURCE_LOCK udp41825
      LABELS kvflash
      TIMEOUT 300)
  endforeach()
endif()

# What scripts rely on (environment variables, --quiet, --blank-protected,
# exit codes from the driver's status), in a file of its own.
if(TARGET kvflash AND TARGET lpcsim)
  foreach(group IN ITEMS Environment Quiet BlankProtected ExitCodes)
    add_test(NAME kvflash.contract.${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/kvflash_contract_test.py ${group})
    set_tests_properties(kvflash.contract.${group} PROPERTIES
      ENVIRONMENT "KVFLASH=$<TARGET_FILE:kvflash>;LPCSIM=$<TARGET_FILE:lpcsim>;KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>"
      RESOURCE_LOCK udp41825
      LABELS kvflash
      TIMEOUT 300)
  endforeach()
endif()
