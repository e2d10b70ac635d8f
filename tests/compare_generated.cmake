# Regenerates a committed file into a temporary one and compares the two byte for byte.
# cmake -DGENERATOR=<python script> -DSOURCE=<input> -DCOMMITTED=<file in the tree>
#       -DOUTPUT=<temporary file> [-DPYTHON=<interpreter>] [-DROOT=<source tree>] -P compare_generated.cmake
if(NOT PYTHON)
  set(PYTHON python3)
endif()
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${SOURCE} ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed on ${SOURCE} (exit ${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${COMMITTED} RESULT_VARIABLE differ)
if(differ)
  if(ROOT)
    file(RELATIVE_PATH GENERATOR ${ROOT} ${GENERATOR})
    file(RELATIVE_PATH SOURCE ${ROOT} ${SOURCE})
    file(RELATIVE_PATH COMMITTED ${ROOT} ${COMMITTED})
  endif()
  message(FATAL_ERROR "${COMMITTED} differs from what ${GENERATOR} makes of ${SOURCE}.\n"
                      "Regenerate it from the source tree with:\n"
                      "  python3 ${GENERATOR} ${SOURCE} ${COMMITTED}")
endif()
message(STATUS "${COMMITTED} matches ${SOURCE}")
