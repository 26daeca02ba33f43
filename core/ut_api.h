// ut_api.h - what the library uses of the utility library: memory contexts
// (ut_mem_alloc, ut_mem_realloc and the release function, the fourth field),
// hash tables (ut_initialize_ghash_table, ut_clear_ghash_table,
// ut_ghash_insert, ut_ghash_query, ut_ghash_query_insert, ut_ghash_cursor_init,
// ut_ghash_iterate), ut_hash_n_bytes, ut_namehash_add, ut_bufcspn, message
// tables (ut_mem_add_primary_message_table, ut_error_print, ut_printm) and the
// sinks ut_putsn_to_puts and ut_fputsn.
#pragma once

#include <ut/ut.h>

namespace xf {

// Releases a block through the release function of a memory context.
inline void release(_memory_context* memory, void* block) { memory->release(block); }

} // namespace xf
