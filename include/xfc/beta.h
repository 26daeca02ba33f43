// xfc/beta.h - the beta reduction of the built-in builder @apply, which
// the records of a rule file and the C++ that `xfc emit` writes call (a
// generated file that uses @apply links libxfc for it).
#pragma once

#include <k_ir/k_ir.h>

extern "C" {

// @apply(F, A1..An) on the terms of `input`, which it takes over: the body
// of the abstraction F, with a copy of Ai wherever the body uses F's i-th
// binder (binders of inner abstractions that would capture a free variable
// of an Ai are renamed). Not evaluated. Throws ut_exception when F is not an
// abstraction of n binders; the input's terms are deleted either way.
term_node* xfc_beta_apply(_ir_context* ir, _term_list* input);

} // extern "C"
