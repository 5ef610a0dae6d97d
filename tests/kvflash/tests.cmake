# kvflash run as a process against lpcsim server processes on loopback, one
# CTest test per group of a test file. They share port 41825 with the other
# UDP tests.
if(TARGET kvflash AND TARGET lpcsim)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)

  # kvflash_process_tests(NAME_PREFIX SCRIPT GROUP...): one test per group.
  function(kvflash_process_tests prefix script)
    foreach(group IN LISTS ARGN)
      add_test(NAME ${prefix}${group}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${group})
      set_tests_properties(${prefix}${group} PROPERTIES
        ENVIRONMENT "KVFLASH=$<TARGET_FILE:kvflash>;LPCSIM=$<TARGET_FILE:lpcsim>;KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        RESOURCE_LOCK udp41825
        LABELS kvflash
        TIMEOUT 300)
    endforeach()
  endfunction()

  kvflash_process_tests(kvflash. kvflash_test.py Arguments Library Queries EraseAndBlankCheck ProgramVerifyRead Go
                        Failures Cancel LogDecode Input Identification Naming Output)
  # kvflash --targets (many boards at once, ManyBoards is the integration
  # test over real UDP to four targets) and --report.
  kvflash_process_tests(kvflash.targets. targets_test.py ManyBoards TargetsFile Report)
  # What scripts rely on (environment variables, --quiet, --blank-protected,
  # exit codes from the driver's status), in a file of its own.
  kvflash_process_tests(kvflash.contract. kvflash_contract_test.py Environment Pace Quiet BlankProtected ExitCodes)
  # How kvflash reads its hex input: conflicting data, a hex file as a binary
  # task, a byte-order mark, standard input, a record past the top of the
  # address space, the sectors an image touches.
  kvflash_process_tests(kvflash.hex_input. hex_input_test.py Conflicts BinaryTaskOfHex ByteOrderMark StandardInput
                        TopOfAddressSpace SectorReckoning)
endif()
