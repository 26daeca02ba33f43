/* types.h - small records shared by several record families. */
#ifndef IR_XFMR_TYPES_H
#define IR_XFMR_TYPES_H

#include <stdint.h>

/* A type PID pair: `type_pid` is an extra parent of `pid`, outside the
 * descendant table. */
typedef struct _xf_type_pid_pair {
    uint32_t pid;
    uint32_t type_pid;
} _xf_type_pid_pair;

/* One arc of the argument automaton: on an argument of PID `pid`, go to
 * `next_state`. Arc lists are arrays of arcs ended by an arc whose `pid` is 0;
 * an array of arc lists is indexed by state (entry 0 is not read). */
typedef struct _xf_arc {
    uint32_t pid;
    uint32_t next_state;
} _xf_arc;

#endif
