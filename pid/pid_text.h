// pid_text.h - the four callbacks that kst_xfpid_initialize gives the PID
// annotation table: comparer, copier, reader and writer of one PID (a u32).
// Internal to the library (hidden in the shared library); declared here so
// that the component's tests can drive them on cursors of their own.
//
// Their first argument is the term IR's context (whose first field points to
// its memory context), the second the annotation table, whose user data is
// the _xf_pid record.
#pragma once

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace xf::pid_text
{

// *a - *b in 32 bits: 0 exactly when the PIDs are equal.
int32_t compare(void* context, kir_annotation_table* table, const void* a, const void* b);
void copy(void* context, kir_annotation_table* table, const void* source, void* target);
// Reads one PID at the cursor and moves the cursor past what it read.
void read(void* context, kir_annotation_table* table, ut_text_cursor* cursor, void* result);
// Hands the text of one PID to the sink, exactly once.
void write(void* context, kir_annotation_table* table, const void* value, void* sink_context,
           kir_text_sink sink);

} // namespace xf::pid_text
