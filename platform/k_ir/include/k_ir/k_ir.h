/* k_ir.h - the term IR: typed lambda terms (constants, variables,
 * abstractions, applications), term lists, types, constants, variables, the
 * environment of named constants, annotation tables, and the text form.
 *
 * Every object is allocated from the memory context of its IR context.
 * Failures are C++ exceptions (ut_exception and its subclass kir_parse_error;
 * std::bad_alloc may pass through). Functions have C linkage but may throw.
 *
 * Holds: constants, types and variables are counted. Every new / parse / copy
 * gives the caller one hold, to be given back by the matching delete. A new
 * variable (kst_new_variable_with_annotation) starts with no hold: the first
 * kst_copy_variable (or a term or abstraction naming it) takes the first one,
 * and the variable is freed when its last hold is given back. A variable that
 * never gets a hold is freed when the IR context is destroyed.
 *
 * The `info` argument that follows the IR context in kst_new_constant_term,
 * kst_new_variable_term, kst_new_abstraction and
 * kst_new_application_consume_term_list is the new term's initial 30-bit info
 * field (callers pass 0); bits above the low 30 are ignored.
 *
 * Taking over: a call that takes a term, a list or a body over does so only
 * when it returns. When it throws, nothing has been taken over and the
 * caller still owns (and must delete) what it passed.
 *
 * Names (of variables, named constants, symbols and type constructors) are
 * NUL-terminated and at most KIR_NAME_LIMIT bytes; a longer one throws
 * ut_exception. The objects keep copies of their own.
 *
 * The text form (grammar and printing rules) is described in the text-form
 * section below and in docs/text_form.md.
 */
#ifndef K_IR_K_IR_H
#define K_IR_K_IR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <ut/ut.h>

#if defined(_WIN32)
#if defined(KIR_BUILDING)
#define KIR_API __declspec(dllexport)
#else
#define KIR_API __declspec(dllimport)
#endif
#else
#define KIR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <string>
#endif

/* The longest name, in bytes. */
#define KIR_NAME_LIMIT 255

/* ------------------------------------------------------------------ */
/* Objects                                                              */
/* ------------------------------------------------------------------ */

enum {
    KIR_CONSTANT = 0,
    KIR_VARIABLE = 1,
    KIR_ABSTRACTION = 2,
    KIR_APPLICATION = 3
};

#define KIR_KIND_SHIFT 30u
#define KIR_INFO_MASK 0x3FFFFFFFu

struct type_node;
struct constant_node;
struct variable_node;
struct _ir_context;

/* A term. `header`: bits 30-31 the kind, bits 0-29 the info field. `id`: the
 * term id, unique among the live terms of the IR context, the key of every
 * annotation table (the "second header word"). A deleted term's id is given
 * to the next new term (the most recently freed first; when no term lives,
 * ids start again from 0). `annotation`: a word that the IR carries and never
 * interprets; new and cloned terms start with 0 (a clone does take over the
 * annotation-table values of the nodes it copies, see kst_clone_term). The kind's payload follows
 * (see the structs below). A body or argument slot may be null (an empty
 * slot while a term is taken apart); the walkers accept empty slots. */
typedef struct term_node {
    uint32_t header;
    uint32_t id;
    uint64_t annotation;
} term_node;

typedef struct kir_constant_term {
    term_node base;
    struct constant_node* constant;
} kir_constant_term;

typedef struct kir_variable_term {
    term_node base;
    struct variable_node* variable;
} kir_variable_term;

/* The body slot first, then the bound variables held inline. */
typedef struct kir_abstraction {
    term_node base;
    term_node* body;
    uint32_t variable_count;
    uint32_t reserved;
    struct variable_node* variables[1]; /* variable_count entries */
} kir_abstraction;

/* The argument count includes the head; the slots are contiguous, head first. */
typedef struct kir_application {
    term_node base;
    uint32_t argument_count;
    uint32_t reserved;
    term_node* arguments[1]; /* argument_count entries */
} kir_application;

/* A type: its constructor's u16 index, then the arguments. */
typedef struct type_node {
    uint16_t constructor;
    uint16_t argument_count;
    uint32_t holds;
    struct type_node** arguments;
} type_node;

/* What a constant's 64-bit value holds. It follows from the constructor of the
 * constant's type: the integer constructors ("int" and "nat", and those made
 * so with kst_declare_integer_type_constructor) hold integers, every other
 * constructor holds symbols. */
enum {
    KIR_VALUE_INTEGER = 0, /* value.integer: a signed 64-bit integer */
    KIR_VALUE_SYMBOL = 1   /* value.symbol: the constant's own copy of a name */
};

/* A constant: its type, then its value. Interned per IR context: the same
 * type and value (for a symbol: the same characters) give the same object. */
typedef struct constant_node {
    type_node* type;
    union {
        int64_t integer;
        const char* symbol;
        uint64_t word;
    } value;
    uint32_t value_kind;
    uint32_t holds;
} constant_node;

typedef struct variable_node {
    type_node* type;
    const char* name; /* the variable's own copy */
    uint32_t holds;
    uint32_t serial;  /* creation number, distinguishes variables of one name */
} variable_node;

/* A list of terms. With `count` set to 0 the list is deleted without them. */
typedef struct _term_list {
    uint32_t count;
    uint32_t capacity;
    term_node** terms;
} _term_list;

/* Accessors. */
static inline uint32_t kir_kind(const term_node* t) { return t->header >> KIR_KIND_SHIFT; }
static inline uint32_t kir_info(const term_node* t) { return t->header & KIR_INFO_MASK; }
static inline struct constant_node* kir_constant_of(const term_node* t)
{
    return ((const kir_constant_term*)t)->constant;
}
static inline struct variable_node* kir_variable_of(const term_node* t)
{
    return ((const kir_variable_term*)t)->variable;
}
static inline term_node** kir_body_slot(term_node* t) { return &((kir_abstraction*)t)->body; }
static inline uint32_t kir_argument_count(const term_node* t)
{
    return ((const kir_application*)t)->argument_count;
}
static inline term_node** kir_argument_slots(term_node* t)
{
    return ((kir_application*)t)->arguments;
}

/* The IR context. Its first field is its memory context; so is its eighth
 * pointer-sized field (`transformer_memory`, the same context), which
 * transformers allocate from. The rest is the library's own (`names` points
 * to the type constructor registry). */
typedef struct _ir_context {
    _memory_context* memory;
    void* terms_state;       /* id allocation */
    void* annotation_tables; /* live annotation tables */
    void* constants;         /* interned constants */
    void* types;             /* interned types and constructors */
    void* variables;         /* variables without holds */
    void* names;             /* interned names of the context */
    _memory_context* transformer_memory;
} _ir_context;

/* The environment: named constants. Its first field is its IR context. */
typedef struct kir_environment {
    _ir_context* ir;
    void* named_constants;
} kir_environment;

/* A text handed to the parsers: the characters and how many there are. A NUL
 * within the length ends the text early. */
typedef struct kir_text {
    const char* text;
    uint64_t length;
} kir_text;

#ifdef __cplusplus
/* A malformed text: where (0-based byte offset, 1-based line and column) and
 * why. what() reads "line:column: reason". */
class KIR_API kir_parse_error : public ut_exception {
public:
    kir_parse_error(uint64_t offset, uint32_t line, uint32_t column, const std::string& reason);
    uint64_t offset() const noexcept { return offset_; }
    uint32_t line() const noexcept { return line_; }
    uint32_t column() const noexcept { return column_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    uint64_t offset_;
    uint32_t line_;
    uint32_t column_;
    std::string reason_;
};
extern "C" {
#endif

/* Contexts and environments. A new context knows the type constructors "int"
 * (index 0) and "nat" (index 1), both integer constructors. */
KIR_API _ir_context* kst_new_ir_context(_memory_context* memory);
/* Frees whatever the context still holds, whatever its holds: environments
 * and annotation tables not yet deleted, variables, constants, types and the
 * constructor registry. Terms must have been deleted (they are not tracked);
 * null is accepted. */
KIR_API void kst_delete_ir_context(_ir_context* ir);
KIR_API kir_environment* kst_new_environment(_ir_context* ir);
/* Drops every named constant, then the environment; null is accepted. */
KIR_API void kst_delete_environment(kir_environment* environment);

/* Terms. Constructors take one hold on the constant / each variable they name
 * (a null constant or variable throws ut_exception). */
KIR_API term_node* kst_new_constant_term(_ir_context* ir, uint32_t info, constant_node* constant);
KIR_API term_node* kst_new_variable_term(_ir_context* ir, uint32_t info, variable_node* variable);
/* Takes the body over (null: an empty slot); `variables` (copied, one hold
 * each) may be null when count is 0. */
KIR_API term_node* kst_new_abstraction(_ir_context* ir, uint32_t info, uint32_t count,
                                       variable_node** variables, term_node* body);
/* Takes head and list over (the list's shell is deleted); list may be null
 * (no arguments: argument_count 1, the head alone). */
KIR_API term_node* kst_new_application_consume_term_list(_ir_context* ir, uint32_t info,
                                                         term_node* head, _term_list* list);
/* Gives an application the state of a new one, for a caller that refills
 * its slots instead of deleting it and making another of the same count:
 * info field `info`, annotation field 0 and no value in any annotation table
 * (as for a new term); its id, argument count and slots stay. Throws for a
 * term that is no application. */
KIR_API void kst_renew_application(_ir_context* ir, term_node* term, uint32_t info);
/* An application of `argument_count` slots read from `arguments`: the head
 * first, the count including it (at least 1; a slot may be null, an empty
 * one). Takes the terms over when it returns; when it throws (a count of 0,
 * null `arguments`, no memory) they stay the caller's, and `arguments` is
 * never written. Info, id and annotation field as
 * kst_new_application_consume_term_list. */
KIR_API term_node* kst_new_application_n(_ir_context* ir, uint32_t info, uint32_t argument_count,
                                         term_node* const* arguments);
/* A deep copy, sharing variables (one more hold each). Info fields are copied,
 * and every node of the copy gets the annotation-table values that its source
 * node has set (through each table's copy callback, or byte for byte), so a
 * clone carries the PIDs of what it copies; annotation fields start at 0. */
KIR_API term_node* kst_clone_term(_ir_context* ir, const term_node* term);
/* Deletes the node only: an abstraction's body and an application's arguments
 * stay. Gives back the node's holds, clears its annotation entries and frees
 * its id; null is accepted. Never throws, allocates nothing. */
KIR_API void kst_delete_term(_ir_context* ir, term_node* term);
/* Deletes the whole term; null is accepted. Not recursive on the C stack;
 * never throws, allocates nothing. */
KIR_API void kst_delete_term_recursively(_ir_context* ir, term_node* term);
/* Structural equality, ignoring annotation fields, annotation tables and info
 * fields. Constants compare by object (they are interned, so by type and
 * value), free variables by object, bound variables by their binding position
 * (alpha-equivalence): the number of abstractions between the occurrence and
 * the abstraction that binds it, and its index there (the innermost binder
 * wins; within one abstraction a later listing hides an earlier one). Two
 * abstractions match when they bind as many variables, of the same types
 * pairwise, and their bodies match; applications when their argument counts
 * (head included) are equal and their arguments match in order. A variable is
 * free where no enclosing abstraction lists it, so a term parsed twice has
 * two sets of free variables and is not isomorphic to itself unless closed.
 * Not recursive on the C stack. */
KIR_API int kst_isomorphic_terms_ignore_annot(_ir_context* ir, const term_node* a,
                                              const term_node* b);

/* Lists. A list holds its terms (it takes no holds). Every list function
 * accepts a null list as an empty one where it reads a list; appending into
 * a null list throws ut_exception. */
KIR_API _term_list* kst_new_term_list(_ir_context* ir, uint32_t capacity);
/* Appends one term (the list grows as needed). */
KIR_API void kst_fill_term_list(_ir_context* ir, _term_list* list, term_node* term);
/* Appends the terms of `other` and deletes its shell (a null `other` appends
 * nothing; `other` must not be `list`). */
KIR_API void kst_concat_term_list(_ir_context* ir, _term_list* list, _term_list* other);
/* A deep copy; null gives null. */
KIR_API _term_list* kst_clone_term_list(_ir_context* ir, const _term_list* list);
/* Deletes the list with its first `count` terms (recursively); null is
 * accepted. Never throws. */
KIR_API void kst_mem_delete_term_list(_ir_context* ir, _term_list* list);

/* Variables. A new variable takes its own hold on its type, starts with no
 * hold (see the top of this file) and gets the next serial number. Its name
 * need not be unique. kst_delete_variable gives one hold back; on a variable
 * that has no hold it frees the variable (so new followed by delete frees). */
KIR_API variable_node* kst_new_variable_with_annotation(_ir_context* ir, type_node* type,
                                                        const char* name);
KIR_API variable_node* kst_copy_variable(_ir_context* ir, variable_node* variable);
KIR_API void kst_delete_variable(_ir_context* ir, variable_node* variable);

/* Constants and types. */
/* The interned constant of `type` whose 64-bit value is read from `value`;
 * the value kind follows from the type (an int64_t for the integer
 * constructors, a const char* to a name otherwise: the constant keeps a copy
 * of the characters). One more hold. A constant holds its type. */
KIR_API constant_node* kst_new_constant(_ir_context* ir, type_node* type, const void* value);
KIR_API constant_node* kst_copy_constant(_ir_context* ir, constant_node* constant);
KIR_API void kst_delete_constant(_ir_context* ir, constant_node* constant);
KIR_API type_node* kst_copy_type(_ir_context* ir, type_node* type);
KIR_API void kst_delete_type(_ir_context* ir, type_node* type);
/* The u16 index of a type constructor name; a new name gets the next index
 * (a symbol constructor). More than 65536 constructors throw ut_exception.
 * A constructor registered here, or declared an integer constructor below,
 * keeps its index for the context's life. The parser registers the
 * constructors of the types it reads too; those it alone registered may be
 * forgotten by kst_forget_type_constructors_from once nothing uses them. */
KIR_API uint16_t kst_type_constructor_name_to_index(_ir_context* ir, const char* name);
/* The name of a constructor index, or null. */
KIR_API const char* kst_type_constructor_name(_ir_context* ir, uint16_t index);
/* How many constructors are registered: their indices are 0 to count - 1. */
KIR_API uint32_t kst_type_constructor_count(_ir_context* ir);
/* Gives back the constructors at index `mark` and above that only the parser
 * registered and that no type (hence no constant, variable or term) uses
 * any more, last first, stopping at the first one that stays; their indices
 * go to the next new names. A caller that reads a stream of texts takes the
 * count as a mark before each one and forgets from it once the text's
 * objects are deleted, so that the registry does not fill up. Never throws,
 * allocates nothing. */
KIR_API void kst_forget_type_constructors_from(_ir_context* ir, uint32_t mark);
/* Makes a constructor (registered if new) an integer constructor, whose
 * constants hold integers, and returns its index. Throws ut_exception when
 * symbol constants of it exist. */
KIR_API uint16_t kst_declare_integer_type_constructor(_ir_context* ir, const char* name);

/* The environment's named constants. kst_name_to_constant gives the named
 * constant without a hold, or null. kst_new_named_constant takes one hold on
 * the constant; a name that names another constant already is given the new
 * one (the old one's hold is dropped). kst_delete_named_constant drops the
 * name and that hold (an unknown name is ignored). Names compare by content.
 * A constant may have several names; it prints as the oldest. */
KIR_API constant_node* kst_name_to_constant(kir_environment* environment, const char* name);
KIR_API void kst_new_named_constant(kir_environment* environment, const char* name,
                                    constant_node* constant);
KIR_API void kst_delete_named_constant(kir_environment* environment, const char* name);
/* Parse a type / a constant from text (grammar in the text-form section). The
 * type or constant is the interned object that terms and variables of it
 * hold; one more hold. Throws kir_parse_error (position and reason). */
KIR_API type_node* kst_parse_type(kir_environment* environment, const kir_text* text);
KIR_API constant_node* kst_parse_constant(kir_environment* environment, const kir_text* text);

/* ------------------------------------------------------------------ */
/* Annotation tables                                                    */
/* ------------------------------------------------------------------ */

typedef struct kir_annotation_table kir_annotation_table;

/* The callbacks' first argument is the IR context (whose first field points
 * to its memory context); the second is the table. The IR calls only the
 * reader (kst_parse_term) and the writer (kst_print_term); values are stored
 * and read back as plain bytes, and compare and copy are kept for the table's
 * owner. */
typedef int32_t (*kir_annotation_compare_fn)(void* context, kir_annotation_table* table,
                                             const void* a, const void* b);
typedef void (*kir_annotation_copy_fn)(void* context, kir_annotation_table* table,
                                       const void* source, void* target);
typedef void (*kir_annotation_read_fn)(void* context, kir_annotation_table* table,
                                       ut_text_cursor* cursor, void* result);
typedef int (*kir_text_sink)(const char* text, void* sink_context);
typedef void (*kir_annotation_write_fn)(void* context, kir_annotation_table* table,
                                        const void* value, void* sink_context, kir_text_sink sink);

/* A table of one fixed-size value per term, keyed by term id, stored densely
 * (an array indexed by id and a bit per id: no allocation per term). A term
 * that has no value reads as zeros; deleting a term clears its value in
 * every live table.
 *   flags: 0 (reserved; anything else throws ut_exception);
 *   initial_log2: the table makes room for 2^initial_log2 ids at once, in
 *       its own block (at most 24); a value for a higher id grows the room,
 *       at least doubling it;
 *   value_size: bytes per value, 1 to 16;
 *   print_order: when terms print (and parse) with several tables, the
 *       tables take their turns in this order, lower first (equal orders: as
 *       given);
 *   terminator: the character that ends a value's text when the writer ends
 *       it with one; the printer writes '@' then the writer's text, and the
 *       reader, called just after the '@', must consume the terminator when
 *       the text it reads ends with one. A table without a reader has its
 *       values skipped by the parser, through the next terminator;
 *   reserved: null (anything else throws ut_exception).
 * The PID table passes 0, 3, 4, 17, '~': 8 ids at first, 4-byte values. */
KIR_API kir_annotation_table* kst_new_annotation_table(
    _ir_context* ir, uint32_t flags, uint32_t initial_log2, uint32_t value_size,
    uint32_t print_order, char terminator, kir_annotation_compare_fn compare,
    kir_annotation_copy_fn copy, void* reserved, kir_annotation_read_fn read,
    kir_annotation_write_fn write);
KIR_API void kst_set_annotation_table_user_data(kir_annotation_table* table, void* user_data);
KIR_API void* kst_get_annotation_table_user_data(kir_annotation_table* table);
/* Copies the term's value into *value (zeros when unset); returns whether set.
 * The value is keyed by `id`, the term's id (the term is not read). */
KIR_API int kst_get_vt_annotation(_ir_context* ir, kir_annotation_table* table,
                                  const term_node* term, uint32_t id, void* value);
KIR_API void kst_set_vt_annotation(_ir_context* ir, kir_annotation_table* table,
                                   const term_node* term, uint32_t id, const void* value);
/* The first member of every annotation table, which the inline reads and
 * writes below use: a table's address is its view's. Only k_ir writes it,
 * but for the value and bit that kir_vt_set_u32 stores. */
typedef struct kir_annotation_view {
    uint64_t capacity;     /* ids with room: values and bits cover [0, capacity) */
    uint64_t valued;       /* non-zero once a value is set, until the table is reset */
    uint64_t* set_bits;    /* one bit per id: a value is set */
    unsigned char* values; /* capacity * value_size bytes; unset values are zeros */
    uint32_t value_size;
    uint32_t reserved;
} kir_annotation_view;

/* kst_get_vt_annotation and kst_set_vt_annotation of a table of 4-byte
 * values for a term (its id), inline where the id has room (and, for a
 * write, once the table holds a value); the same calls otherwise. On a table
 * of other values they read the first four bytes, and write four bytes and
 * zeros after them. */
static inline uint32_t kir_vt_get_u32(_ir_context* ir, kir_annotation_table* table, const term_node* term)
{
    const kir_annotation_view* view = (const kir_annotation_view*)(const void*)table;
    uint32_t value;
    unsigned char any[16]; /* room for a value of any size */
    if (term->id < view->capacity && view->value_size == 4) {
        memcpy(&value, view->values + (uint64_t)term->id * 4, 4);
        return value;
    }
    kst_get_vt_annotation(ir, table, term, term->id, any);
    memcpy(&value, any, 4);
    return value;
}
static inline void kir_vt_set_u32(_ir_context* ir, kir_annotation_table* table, const term_node* term,
                                  uint32_t value)
{
    kir_annotation_view* view = (kir_annotation_view*)(void*)table;
    const uint32_t id = term->id;
    if (id < view->capacity && view->value_size == 4 && view->valued != 0) {
        memcpy(view->values + (uint64_t)id * 4, &value, 4);
        view->set_bits[id / 64] |= (uint64_t)1 << (id % 64);
        return;
    }
    {
        unsigned char any[16] = {0}; /* room for a value of any size */
        memcpy(any, &value, 4);
        kst_set_vt_annotation(ir, table, term, id, any);
    }
}

/* Unsets every value; the table keeps its room. */
KIR_API void kst_reset_annotation_table(_ir_context* ir, kir_annotation_table* table);
KIR_API void kst_delete_annotation_table(_ir_context* ir, kir_annotation_table* table);

/* ------------------------------------------------------------------ */
/* Text form                                                            */
/* ------------------------------------------------------------------ */

/* Grammar (white space between tokens is ignored; docs/text_form.md has the
 * full description and examples):
 *
 *   type     := NAME [ '(' type { ',' type } ')' ]          int   fun(nat, nat)
 *   constant := INTEGER [ ':' type ]     an integer          42   -7   7:nat
 *             | '#' NAME ':' type        a symbol of a type  #red:colour
 *             | NAME ':' type            the same, in kst_parse_constant only
 *             | NAME                     a named constant (kst_parse_constant)
 *   term     := primary annotations { '(' [ term { ',' term } ] ')' annotations }
 *                                                      plus(x, 0)  f(a)(b)  f()
 *   annotations := { '@' TEXT }          one value per table, tables in print
 *                                        order; TEXT is read by the reader
 *   primary  := INTEGER [ ':' type ]     an integer constant (type int)
 *             | '#' NAME ':' type        a symbol constant
 *             | NAME                     a bound variable (innermost), else a
 *                                        free variable declared before in this
 *                                        text, else a named constant
 *             | NAME ':' type            a free variable, declared at first use
 *                                        (again with the same type: the same)
 *             | '\' { NAME ':' type } '.' term   \x:int y:int. plus(x, y)
 *             | '(' term ')'
 *   INTEGER  := [ '-' ] DIGIT { DIGIT }  a signed 64-bit integer
 *   NAME     := a letter or '_' then letters, digits, '_', '\'' (at most 255)
 *             | '`' { any character but '`' | "``" } '`'   a quoted name
 *
 * An abstraction's body reaches as far as a term can. Digits always begin an
 * integer, so `0` is the integer 0 of type int; a named constant called "0"
 * is written quoted. The parser builds no type checks into terms.
 *
 * Printing: a named constant prints as its (oldest) name, unless a variable
 * of the term has that name; then, like a constant without a name, a symbol
 * prints as #NAME:type and an integer of type int as the integer, of another
 * type as N:type. A free variable prints as NAME:type where it first occurs,
 * then as NAME; a binder as NAME:type. Where two different free variables
 * share a name, or a binder's name would hide a free variable or a variable
 * bound further out, the later one gets "_N" added (N counts 1, 2, ... for
 * each name through the print, skipping names that a variable of the term or
 * a named constant has). An abstraction
 * that is an application's head or has annotations, and a head printed with
 * a type, are put in parentheses. Separators are ", " between arguments and
 * types, " " between binders, ". " after them. After each term come '@' and
 * the writer's text for each table up to the last that has a value for it
 * (an earlier table without one writes its zeros). An empty slot prints as
 * '?', which does not parse. The text of a term parses back to a term of
 * the same shape (with new free variables), whose text is the same again.
 */

/* Parses a term. `tables` are the annotation tables whose values follow '@':
 * in print order, the first '@' after a term is read by the first table, the
 * second by the second. Free variables and binders are new variables, held by
 * the terms that name them. The reader is called with a cursor just after the
 * '@' over a NUL-terminated copy of the rest of the text, and must leave the
 * cursor within it. Throws kir_parse_error (with the position and reason)
 * for bad text; on any exception everything made so far is given back. A NUL
 * within the text's length ends it. */
KIR_API term_node* kst_parse_term(kir_environment* environment, const kir_text* text,
                                  kir_annotation_table* const* tables, uint32_t table_count);
/* Prints a term through a sink, in NUL-terminated pieces, with the values of
 * `tables` after each term that has one set (every table needs a writer; the
 * writer gets a sink that appends to the text). A sink that returns a
 * negative number stops the printing with ut_exception. Not recursive on the
 * C stack. */
KIR_API void kst_print_term(kir_environment* environment, const term_node* term,
                            kir_annotation_table* const* tables, uint32_t table_count,
                            kir_text_sink sink, void* sink_context);
KIR_API void kst_print_type(kir_environment* environment, const type_node* type,
                            kir_text_sink sink, void* sink_context);

#ifdef __cplusplus
}

/* C++ variants, for use as stored deleters. */
KIR_API void kst_delete_term_recursively_CPP(_ir_context* ir, term_node* term);
KIR_API void kst_mem_delete_term_list_CPP(_ir_context* ir, _term_list* list);

/* The text of a term as a string (a convenience over kst_print_term). */
KIR_API std::string kst_term_to_string(kir_environment* environment, const term_node* term,
                                       kir_annotation_table* const* tables = nullptr,
                                       uint32_t table_count = 0);

/* A new term list that is deleted (with its terms) when the holder is
 * destroyed while it still owns the list; release() gives the list up. */
struct kst_protect_new_term_list {
    uint8_t owned;
    _term_list* list;
    _ir_context* ir;

    kst_protect_new_term_list(_ir_context* context, uint32_t capacity)
        : owned(0), list(kst_new_term_list(context, capacity)), ir(context)
    {
        owned = 1;
    }
    kst_protect_new_term_list(const kst_protect_new_term_list&) = delete;
    kst_protect_new_term_list& operator=(const kst_protect_new_term_list&) = delete;
    ~kst_protect_new_term_list()
    {
        if (owned != 0)
            kst_mem_delete_term_list_CPP(ir, list);
    }
    _term_list* release()
    {
        owned = 0;
        return list;
    }
};
#endif

#endif
