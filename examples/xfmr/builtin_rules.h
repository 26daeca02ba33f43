// builtin_rules.h - the text of the built-in rule files, built into xfmr
// (examples/arith/arith.xfr, examples/peano/peano.xfr).
#pragma once

extern const char xfmr_builtin_arith_rules[];
extern const char xfmr_builtin_peano_rules[];
