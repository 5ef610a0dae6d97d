# kvflash run as a process against lpcsim server processes on loopback, one
# CTest test per group of a test file. Each test process puts its targets on
# loopback addresses of its own (from its process id) and the driver connects
# its socket to its own target, so they run in parallel with every other UDP
# test.
if(TARGET kvflash AND TARGET lpcsim)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)

  # kvflash_process_tests(NAME_PREFIX SCRIPT GROUP...): one test per group.
  function(kvflash_process_tests prefix script)
    foreach(group IN LISTS ARGN)
      add_test(NAME ${prefix}${group}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${group})
      set_tests_properties(${prefix}${group} PROPERTIES
        ENVIRONMENT "KVFLASH=$<TARGET_FILE:kvflash>;LPCSIM=$<TARGET_FILE:lpcsim>;KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>;KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        LABELS kvflash
        TIMEOUT 300)
    endforeach()
  endfunction()

  kvflash_process_tests(kvflash. kvflash_test.py Arguments Library Queries EraseAndBlankCheck ProgramVerifyRead Go
                        Failures Cancel LogDecode Input Identification Naming Output)
  # Naming holds UDP port 41825 on every address, unconnected, for a while:
  # any kvflash started meanwhile would rightly refuse to connect, so it runs
  # with no other test beside it.
  set_tests_properties(kvflash.Naming PROPERTIES RUN_SERIAL TRUE)
  # kvflash --targets (many boards at once, ManyBoards is the integration
  # test over real UDP to four targets) and --report.
  kvflash_process_tests(kvflash.targets. targets_test.py ManyBoards TargetsFile Report)
  # Two cards, a board behind each at one address, over veth pairs in network
  # namespaces of the test's own: skipped (77) with the reason where the
  # machine allows none.
  kvflash_process_tests(kvflash.interfaces. interfaces_test.py TwoCards)
  set_tests_properties(kvflash.interfaces.TwoCards PROPERTIES SKIP_RETURN_CODE 77)
  # What scripts rely on (environment variables, --quiet, --blank-protected,
  # exit codes from the driver's status), in a file of its own.
  kvflash_process_tests(kvflash.contract. kvflash_contract_test.py Environment Pace Quiet BlankProtected ExitCodes)
  # Edges guarded elsewhere by one test only, shown again through kvflash.
  kvflash_process_tests(kvflash.edges. edges_test.py ProtectedEdge ReadToHexFile OtherSender)
  # Outside input that never reaches a shell, outputs that fail the command,
  # and the signals that cancel.
  kvflash_process_tests(kvflash.security. security_test.py Injection FailingOutput LogFolder Signals)
  # What a person meets around the operations: the manual against the help,
  # help as JSON, KVFLASH_* values, hints after a lost link, the SONAME,
  # progress and counts, the part ids of early silicon.
  kvflash_process_tests(kvflash.ux. kvflash_ux_test.py Manual HelpJson Environment LostLink GarbledLink Library Progress PartIds)
  # How kvflash reads its hex input: conflicting data, a hex file as a binary
  # task, a byte-order mark, standard input, a record past the top of the
  # address space, the sectors an image touches.
  kvflash_process_tests(kvflash.hex_input. hex_input_test.py Conflicts BinaryTaskOfHex ByteOrderMark StandardInput
                        TopOfAddressSpace SectorReckoning)
  # On the line: signals that end every wait, the pace with --retries 0, the
  # diagnosis of a board in --targets, messages, exit codes against the
  # manual, --json whatever fails, board files, what a killed kvflash left,
  # and the checks before connecting.
  kvflash_process_tests(kvflash.line. line_test.py Signals Pace Diagnosis Messages ExitCodes Json BoardFiles
                        Leftovers Checks)
  # How kvflash takes its image: read once, outputs that are inputs, ELF and
  # S-records against the same image as Intel HEX, hints that never lead to
  # wrong firmware, standard input as a checked, bounded stream.
  kvflash_process_tests(kvflash.image_forms. image_forms_test.py ReadOnce OutputIsInput Forms Hints
                        StandardInputStream)
  # The shell completions and the manual's lists against the commands and
  # options as kvflash declares them (the packages' copies in 70-install).
  add_test(NAME kvflash.completion
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/completion.sh $<TARGET_FILE:kvflash>
                   ${PROJECT_SOURCE_DIR}/packaging/completion/kvflash.bash ${PROJECT_SOURCE_DIR}/packaging/completion/_kvflash
                   ${PROJECT_SOURCE_DIR}/man/kvflash.1)
  set_tests_properties(kvflash.completion PROPERTIES
    ENVIRONMENT "KVFLASH_LIBRARY=$<TARGET_FILE:KestrovanARMEthernet>" LABELS kvflash TIMEOUT 300)
  # kvflash's folders in their layers: no include runs upward.
  add_test(NAME kvflash.layers
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/layers_test.py ${PROJECT_SOURCE_DIR}/tools/kvflash)
  set_tests_properties(kvflash.layers PROPERTIES LABELS kvflash TIMEOUT 60)
endif()

# kvflash's own parts that need no process: its JSON (the bytes scripts read)
# and the SHA-256 of its report, built from kvflash's sources.
if(TARGET kvflash)
  set(KVFLASH_SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools/kvflash)
  add_executable(kvflash_unit_tests ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sha256_test.cpp
                                    ${KVFLASH_SOURCE_DIR}/output/json.cpp ${KVFLASH_SOURCE_DIR}/output/sha256.cpp)
  target_include_directories(kvflash_unit_tests PRIVATE ${KVFLASH_SOURCE_DIR})
  target_link_libraries(kvflash_unit_tests PRIVATE kvflash_nlohmann_json GTest::gtest GTest::gtest_main)
  gtest_discover_tests(kvflash_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "kvflash;unit")
endif()
