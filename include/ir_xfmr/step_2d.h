/* step_2d.h - the dense step table.
 *
 *            column 1   column 2  ...  column C
 *   row 0    [  0     |   0     | ... |   0    ]   the dead state's row
 *   row s    [ next(s,1) | next(s,2) | ... ]         table[C*s + c - 1]
 *
 * column(term) gives the column of an argument, counted from 1.
 */
#ifndef IR_XFMR_STEP_2D_H
#define IR_XFMR_STEP_2D_H

#include <stdint.h>

#include <k_ir/k_ir.h>

#include "export.h"

typedef struct _xf_2dstep {
    uint32_t reserved;     /* not read or written by the library */
    uint32_t columns;      /* C */
    const uint16_t* table; /* row by row, C entries per state */
    void* column_context;
    uint32_t (*column)(void* column_context, term_node* term);
    uint32_t (*step)(struct _xf_2dstep* rec, uint32_t state, term_node* term);
} _xf_2dstep;

/* C++ linkage: these two are exported under decorated names. */
/* Installs step. */
IR_XFMR_API void kst_xf2ds_initialize(_xf_2dstep* rec);
/* Does nothing: the matrix is the caller's. */
IR_XFMR_API void kst_xf2ds_clear(_xf_2dstep* rec);

#endif
