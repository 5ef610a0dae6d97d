# Runs DECODER [COMMAND] LOG with its output in OUT and fails unless OUT holds
# exactly the bytes of EXPECTED.
execute_process(COMMAND ${DECODER} ${COMMAND} ${LOG} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DECODER} ${COMMAND} ${LOG} failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${EXPECTED} RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUT} is not the known text of the log, ${EXPECTED}")
endif()
