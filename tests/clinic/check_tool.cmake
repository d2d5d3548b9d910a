# The clinic_tool test (cmake -P): talvo_clinic on a scratch copy of the
# sample module. Checks that --check reports a stale or missing generated
# file by name and fails, that writing brings it back and touches nothing
# that is current, and that declaration errors name the file and line.
# Variables: CLINIC (the tool), SOURCE_DIR (tests/clinic), WORK_DIR.

function(fail what)
  message(FATAL_ERROR "clinic_tool: ${what}")
endfunction()

# run(<result var> <output var> args...)
function(run rc_var out_var)
  execute_process(COMMAND "${CLINIC}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/clinic")
file(COPY "${SOURCE_DIR}/sample.cpp" DESTINATION "${WORK_DIR}")
file(COPY "${SOURCE_DIR}/clinic/sample.cpp.h" DESTINATION "${WORK_DIR}/clinic")
set(generated "${WORK_DIR}/clinic/sample.cpp.h")

# A current copy passes, given as a file or as a folder.
run(rc out --check "${WORK_DIR}/sample.cpp")
if(NOT rc EQUAL 0)
  fail("a current file was reported: ${out}")
endif()
run(rc out --check "${WORK_DIR}")
if(NOT rc EQUAL 0)
  fail("a current folder was reported: ${out}")
endif()

# A changed generated file is named and fails the check.
file(APPEND "${generated}" "/* edited by hand */\n")
run(rc out --check "${WORK_DIR}")
if(NOT rc EQUAL 1 OR NOT out MATCHES "clinic/sample.cpp.h")
  fail("a stale file was not reported (status ${rc}): ${out}")
endif()

# Writing restores it; a second run writes nothing.
run(rc out "${WORK_DIR}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "wrote")
  fail("the stale file was not rewritten (status ${rc}): ${out}")
endif()
file(READ "${generated}" restored)
file(READ "${SOURCE_DIR}/clinic/sample.cpp.h" committed)
if(NOT restored STREQUAL committed)
  fail("the rewritten file differs from the committed one")
endif()
run(rc out "${WORK_DIR}")
if(NOT rc EQUAL 0 OR out MATCHES "wrote")
  fail("a current file was written again: ${out}")
endif()

# A missing generated file is reported too.
file(REMOVE "${generated}")
run(rc out --check "${WORK_DIR}/sample.cpp")
if(NOT rc EQUAL 1 OR NOT out MATCHES "clinic/sample.cpp.h")
  fail("a missing file was not reported (status ${rc}): ${out}")
endif()

# Declaration errors: file, line and reason; exit status 2; nothing written.
set(cases
  "converter|    a: no_such_converter|unknown converter 'no_such_converter'"
  "order|    a: object = None\n    b: object|required parameter 'b' after an optional one"
  "slash|    a: object\n    *\n    b: object\n    /|'/' must come before '*'"
  "default|    a: Tal_complex = 1j|needs a c_default"
  "kwonly|    *\n    a: object = None\n    b: object|required keyword-only parameter 'b' after an optional one")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 params)
  list(GET parts 2 expected)
  string(REPLACE "\\n" "\n" params "${params}")
  set(bad "${WORK_DIR}/bad_${name}.cpp")
  file(WRITE "${bad}" "/*[parser declaration]\nmodule bad\n[end of parser declaration]*/\n\n/*[parser declaration]\nf\n${params}\n[end of parser declaration]*/\n")
  run(rc out "${bad}")
  string(FIND "${out}" "${expected}" at)
  if(NOT rc EQUAL 2 OR NOT out MATCHES "bad_${name}\\.cpp:[0-9]+: error: " OR at EQUAL -1)
    fail("case ${name}: expected '${expected}' (status ${rc}): ${out}")
  endif()
  if(EXISTS "${WORK_DIR}/clinic/bad_${name}.cpp.h")
    fail("case ${name}: a file was written for a bad declaration")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "clinic_tool: all checks passed")
