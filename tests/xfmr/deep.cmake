# Runs xfmr with its default stack on deep Peano terms and checks the results:
#   s^DEPTH(0)                          -> itself
#   add(s^DEPTH(0), s^DEPTH(0))         -> s^(2 DEPTH)(0)
# cmake -DXFMR=<xfmr> -DWORK=<scratch dir> -DDEPTH=<n> -P xfmr_deep.cmake
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "s(" ${DEPTH} open)
string(REPEAT ")" ${DEPTH} close)
set(numeral "${open}0${close}")
file(WRITE ${WORK}/deep.in "${numeral}\nadd(${numeral}, ${numeral})\n")
execute_process(
    COMMAND ${XFMR} --transformer peano ${WORK}/deep.in
    OUTPUT_FILE ${WORK}/deep.out
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "xfmr exited with ${status}: ${errors}")
endif()
if(NOT errors STREQUAL "")
    message(FATAL_ERROR "xfmr wrote to standard error: ${errors}")
endif()
file(READ ${WORK}/deep.out output)
set(expected "${numeral}  [s(s(_))]\n${open}${open}0${close}${close}  [s(s(_))]\n")
if(NOT output STREQUAL expected)
    string(LENGTH "${output}" got)
    string(LENGTH "${expected}" want)
    message(FATAL_ERROR "unexpected output: ${got} characters, expected ${want}")
endif()
