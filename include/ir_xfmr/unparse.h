/* unparse.h - prints a rule as one line of text through a string sink. */
#ifndef IR_XFMR_UNPARSE_H
#define IR_XFMR_UNPARSE_H

#include <stdint.h>

#include <ut/ut.h>

#include "export.h"
#include "rule.h"

/* A string sink: called once per piece of text; its result is not used. */
typedef int (*xf_puts_fn)(const char* text, void* puts_context);

/* A generic function address, for naming builder functions. */
typedef void (*xf_function_address)(void);

/* The name of a builder function (a build_term or build_list). */
typedef struct _xf_builder_name {
    xf_function_address function;
    const char* name;
} _xf_builder_name;

IR_XFMR_EXTERN_C_BEGIN

/* Prints `rule` as one line through `puts`, one piece per call, without a
 * final line feed. A builder function that has no entry in `builder_names`
 * prints as "<builder>". Numbers are formatted into a buffer of the calling
 * thread: a piece stays readable until that thread prints its next number,
 * and calls may run on several threads at once. */
IR_XFMR_API void kst_xf_unparse_top_level_transformation(
    _memory_context* memory, xf_puts_fn puts, void* puts_context,
    const _xf_builder_name* builder_names, uint32_t builder_name_count,
    const char* const* constant_names, uint32_t constant_name_count, const _xf_rule* rule,
    uint32_t rule_set_count, const char* const* rule_set_names);

/* The same to the standard error stream, without builder or rule-set names. */
IR_XFMR_API void kst_dbg_unparse_transformation(_memory_context* memory,
                                                const char* const* constant_names,
                                                uint32_t constant_name_count,
                                                const _xf_rule* rule);

IR_XFMR_EXTERN_C_END

#endif
