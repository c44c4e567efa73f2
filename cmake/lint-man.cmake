# cmake -DGROFF=groff -DPAGE=FILE -P lint-man.cmake: a manual page passes
# when groff, with every warning on, formats it without a word on standard
# error.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PAGE}: groff -man -ww -z is not clean (status ${rc}):\n${err}")
endif()
