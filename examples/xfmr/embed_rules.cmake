# Writes OUTPUT, a C++ file that defines one char array per rule file:
#   cmake -DOUTPUT=file.cpp -DNAMES="arith;peano" -DFILES="a.xfr;p.xfr" -P embed_rules.cmake
set(text "// Generated from the built-in rule files; do not edit.\n#include \"xfmr/builtin_rules.h\"\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    list(GET NAMES ${i} name)
    list(GET FILES ${i} file)
    file(READ ${file} rules)
    string(APPEND text "\nextern const char xfmr_builtin_${name}_rules[] = R\"xfr(${rules})xfr\";\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
