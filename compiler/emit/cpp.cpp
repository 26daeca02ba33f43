// cpp.cpp - the generated-code form of a compiled rule file (`xfc emit`): takes
// a rule file and gives NAME_generated.h and NAME_generated.cpp, the records
// built in memory written out as static const C++ tables and rule records,
// with a start-up function that initializes them through the exports exactly
// as the in-memory transformer does (records/records.cpp, impl::start), and a
// stop function.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "records/builders.h"
#include "emit/compiled.h"
#include "emit/cpp_text.h"
#include "front/front_end.h"
#include "front/lower.h"
#include "records/records.h"

namespace xfc
{

namespace
{

std::string literal(const char* text)
{
    return cpp_string_literal(text);
}

std::string number(uint64_t value)
{
    return std::to_string(value) + "u";
}

// The built-in builders' source: the helpers the builders used need, in
// this order, then one function each. The builder context is the records.
enum helper : unsigned {
    integer_helper = 1,   // integer_argument
    result_helper = 2,    // integer_result
    unsigned_helper = 4,  // argument, as unsigned
    divisor_helper = 8,   // divisor
    consume_helper = 16,  // keep_one, expect_arguments
};

struct helper_source {
    helper which;
    const char* source;
};

const helper_source helper_sources[] = {
    {integer_helper, R"(
// ------------------------------------------------------------- builders

// Argument i of a built-in builder, which must be an integer constant.
int64_t integer_argument(const _term_list* input, uint32_t i, const char* builder)
{
    const term_node* term = input != nullptr && i < input->count ? input->terms[i] : nullptr;
    if (term == nullptr || kir_kind(term) != KIR_CONSTANT ||
        kir_constant_of(term)->value_kind != KIR_VALUE_INTEGER)
        throw ut_exception(std::string("@") + builder + ": argument " + std::to_string(i + 1) +
                           " is not an integer constant");
    return kir_constant_of(term)->value.integer;
}
)"},
    {result_helper, R"(
// Integer arithmetic on constants of an integer type, in 64-bit two's
// complement: results wrap around. A result is a new constant term of the
// first argument's type, labelled.
term_node* integer_result(void* context, const _term_list* input, int64_t value)
{
    _xf_transformer_* xft = static_cast<RECORDS*>(context)->state.xft;
    _ir_context* ir = xft->ir_context;
    constant_node* constant = kst_new_constant(ir, kir_constant_of(input->terms[0])->type, &value);
    term_node* term = nullptr;
    try {
        term = kst_new_constant_term(ir, 0, constant);
    } catch (...) {
        kst_delete_constant(ir, constant);
        throw;
    }
    kst_delete_constant(ir, constant);
    try {
        xft->evaluator->evaluate_constant(xft->evaluator, &term);
    } catch (...) {
        kst_delete_term_recursively(ir, term);
        throw;
    }
    return term;
}
)"},
    {unsigned_helper, R"(
uint64_t argument(const _term_list* input, uint32_t i, const char* builder)
{
    return static_cast<uint64_t>(integer_argument(input, i, builder));
}
)"},
    {divisor_helper, R"(
// The second argument of @quo and @rem, which must not be 0.
int64_t divisor(const _term_list* input, const char* builder)
{
    const int64_t b = integer_argument(input, 1, builder);
    if (b == 0)
        throw ut_exception(std::string("@") + builder + ": division by zero");
    return b;
}
)"},
    {consume_helper, R"(
// The builders of conditions take their input's terms over: on success each
// is the result or deleted; when they throw, the input holds them all still.

// Term `keep` of the input, the others deleted.
term_node* keep_one(void* context, _term_list* input, uint32_t keep)
{
    _ir_context* ir = static_cast<RECORDS*>(context)->state.xft->ir_context;
    for (uint32_t i = 0; i < input->count; ++i)
        if (i != keep)
            kst_delete_term_recursively(ir, input->terms[i]);
    term_node* kept = input->terms[keep];
    input->count = 0;
    return kept;
}

void expect_arguments(const _term_list* input, uint32_t count, const char* builder)
{
    if (input == nullptr || input->count != count)
        throw ut_exception(std::string("@") + builder + ": takes " + std::to_string(count) +
                           " arguments, given " + std::to_string(input == nullptr ? 0 : input->count));
}
)"},
};

struct builtin_source {
    const char* name;
    unsigned helpers;
    const char* source;
};

// A comparison's function: (A, B, Y, N) gives Y when A OP B, else N.
#define XFC_COMPARISON(NAME, OP)                                                                   \
    {NAME "?", integer_helper | consume_helper,                                                    \
     "\nterm_node* build_" NAME "_test(void* context, _term_list* input)\n{\n"                     \
     "    expect_arguments(input, 4, \"" NAME "\");\n"                                             \
     "    const int64_t a = integer_argument(input, 0, \"" NAME "\");\n"                           \
     "    const int64_t b = integer_argument(input, 1, \"" NAME "\");\n"                           \
     "    return keep_one(context, input, a " OP " b ? 2 : 3);\n}\n"}

const builtin_source builtin_sources[] = {
    {"add", integer_helper | result_helper | unsigned_helper, R"(
term_node* build_add(void* context, _term_list* input)
{
    return integer_result(context, input, static_cast<int64_t>(argument(input, 0, "add") + argument(input, 1, "add")));
}
)"},
    {"sub", integer_helper | result_helper | unsigned_helper, R"(
term_node* build_sub(void* context, _term_list* input)
{
    return integer_result(context, input, static_cast<int64_t>(argument(input, 0, "sub") - argument(input, 1, "sub")));
}
)"},
    {"mul", integer_helper | result_helper | unsigned_helper, R"(
term_node* build_mul(void* context, _term_list* input)
{
    return integer_result(context, input, static_cast<int64_t>(argument(input, 0, "mul") * argument(input, 1, "mul")));
}
)"},
    {"neg", integer_helper | result_helper | unsigned_helper, R"(
term_node* build_neg(void* context, _term_list* input)
{
    return integer_result(context, input, static_cast<int64_t>(uint64_t{0} - argument(input, 0, "neg")));
}
)"},
    {"sign", integer_helper | result_helper, R"(
term_node* build_sign(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "sign");
    return integer_result(context, input, a < 0 ? -1 : a == 0 ? 0 : 1);
}
)"},
    {"quo", integer_helper | result_helper | divisor_helper, R"(
// Truncating, as C++'s /; INT64_MIN / -1 wraps to INT64_MIN.
term_node* build_quo(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "quo");
    const int64_t b = divisor(input, "quo");
    return integer_result(context, input,
                          b == -1 ? static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(a)) : a / b);
}
)"},
    {"rem", integer_helper | result_helper | divisor_helper, R"(
// The remainder of the truncating division, as C++'s %; 0 for -1.
term_node* build_rem(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "rem");
    const int64_t b = divisor(input, "rem");
    return integer_result(context, input, b == -1 ? 0 : a % b);
}
)"},
    {"equal?", consume_helper, R"(
// (A, B, Y, N): Y when A and B are equal terms, else N.
term_node* build_equal_test(void* context, _term_list* input)
{
    expect_arguments(input, 4, "equal");
    _ir_context* ir = static_cast<RECORDS*>(context)->state.xft->ir_context;
    const bool equal = kst_isomorphic_terms_ignore_annot(ir, input->terms[0], input->terms[1]) != 0;
    return keep_one(context, input, equal ? 2 : 3);
}
)"},
    {"differ?", consume_helper, R"(
// (A, B, Y, N): Y when A and B are different terms, else N.
term_node* build_differ_test(void* context, _term_list* input)
{
    expect_arguments(input, 4, "differ");
    _ir_context* ir = static_cast<RECORDS*>(context)->state.xft->ir_context;
    const bool equal = kst_isomorphic_terms_ignore_annot(ir, input->terms[0], input->terms[1]) != 0;
    return keep_one(context, input, equal ? 3 : 2);
}
)"},
    XFC_COMPARISON("lt", "<"),
    XFC_COMPARISON("le", "<="),
    XFC_COMPARISON("gt", ">"),
    XFC_COMPARISON("ge", ">="),
    XFC_COMPARISON("eq", "=="),
    XFC_COMPARISON("ne", "!="),
    {"enabled?", integer_helper | consume_helper, R"(
// (M, Y, N): Y when every rule set of the mask M is enabled, else N.
term_node* build_enabled_test(void* context, _term_list* input)
{
    expect_arguments(input, 3, "enabled");
    const auto mask = static_cast<uint64_t>(integer_argument(input, 0, "enabled"));
    const uint64_t enabled = static_cast<RECORDS*>(context)->state.xft->evaluator->enabled_rule_sets;
    return keep_one(context, input, (mask & ~enabled) == 0 ? 1 : 2);
}
)"},
    {"apply", 0, R"(
// @apply(F, A1..An): the body of the abstraction F with the Ai for its
// binders (libxfc's beta reduction), normalized.
extern "C" term_node* xfc_beta_apply(_ir_context* ir, _term_list* input);

term_node* build_apply(void* context, _term_list* input)
{
    _xf_transformer_* xft = static_cast<RECORDS*>(context)->state.xft;
    term_node* result = xfc_beta_apply(xft->ir_context, input);
    try {
        xft->evaluator->evaluate_term(xft->evaluator, &result);
    } catch (...) {
        kst_delete_term_recursively(xft->ir_context, result);
        throw;
    }
    return result;
}
)"},
    {"restore?", 0, R"(
void apply_no_rule(void*, term_node**, const _xf_rule*, uint32_t) {}

// (H, A1..An): the application H(A1..An), labelled by the automaton with no
// rule applied to it (H() for n = 0).
term_node* build_restore_test(void* context, _term_list* input)
{
    if (input == nullptr || input->count == 0)
        throw ut_exception("@restore: takes a head");
    _xf_transformer_* xft = static_cast<RECORDS*>(context)->state.xft;
    _ir_context* ir = xft->ir_context;
    term_node* term = kst_new_application_n(ir, 0, input->count, input->terms);
    input->count = 0; // the application holds them
    _xf_evaluator* evaluator = xft->evaluator;
    const xf_apply_rule_fn apply_rule = evaluator->apply_rule;
    evaluator->apply_rule = &apply_no_rule;
    try {
        evaluator->evaluate_application(evaluator, &term);
    } catch (...) {
        evaluator->apply_rule = apply_rule;
        kst_delete_term_recursively(ir, term);
        throw;
    }
    evaluator->apply_rule = apply_rule;
    return term;
}
)"},
};

#undef XFC_COMPARISON

class cpp_writer
{
  public:
    cpp_writer(const transformer::impl& t, const std::string& name, bool compiled)
        : t_(t), name_(name), compiled_(compiled)
    {
    }

    void write(std::string& header, std::string& body);

  private:
    std::string fresh(const char* stem) { return stem + std::to_string(counter_++); }
    std::string u32_array(const uint32_t* values, uint32_t count, const char* stem);
    std::string term_ref(const _xf_term_ref* r);
    std::string term_node(const _xf_node* n);
    std::string list_node(const _xf_list_node* n);
    std::string alternatives(const _xf_alternatives* a);
    std::string list_var(const _xf_list_var* v);
    std::string builder(const _xf_builder* b);
    std::string rule(const _xf_rule* r);          // a nested rule: its own object
    std::string rule_value(const _xf_rule& r);    // the initializer of a rule record
    std::string word(uint64_t w);
    std::string automaton(uint64_t w);
    std::string row_table(const _xf_dfa_entry* const* rows);
    std::string scope(const _xf_scope& s);

    const transformer::impl& t_;
    std::string name_;
    bool compiled_;
    std::ostringstream out_;
    std::map<const void*, std::string> done_;
    uint32_t counter_ = 0;
    std::set<std::string> user_builders_;
    std::set<std::string> builtins_used_;
};

std::string cpp_writer::u32_array(const uint32_t* values, uint32_t count, const char* stem)
{
    if (values == nullptr)
        return "nullptr";
    const std::string n = fresh(stem);
    out_ << "const uint32_t " << n << "[] = {";
    for (uint32_t i = 0; i < count; ++i)
        out_ << (i == 0 ? "" : ", ") << number(values[i]);
    if (count == 0)
        out_ << "0";
    out_ << "};\n";
    return n;
}

std::string cpp_writer::term_ref(const _xf_term_ref* r)
{
    if (r == nullptr)
        return "nullptr";
    auto found = done_.find(r);
    if (found != done_.end())
        return "&" + found->second;
    const std::string n = fresh("ref");
    out_ << "const _xf_term_ref " << n << " = {" << r->constant << ", " << number(r->binding) << "};\n";
    done_.emplace(r, n);
    return "&" + n;
}

std::string cpp_writer::row_table(const _xf_dfa_entry* const* rows)
{
    auto found = done_.find(rows);
    if (found != done_.end())
        return found->second;
    // The row table of the records: find it to know its rows.
    const std::vector<const _xf_dfa_entry*>* table = nullptr;
    for (const auto& candidate : t_.row_tables)
        if (candidate.data() == rows)
            table = &candidate;
    const std::string n = fresh("rows");
    std::vector<std::string> row_names;
    for (const _xf_dfa_entry* row : *table) {
        const std::string r = fresh("row");
        out_ << "const _xf_dfa_entry " << r << "[] = {";
        for (uint32_t i = 0;; ++i) {
            out_ << (i == 0 ? "" : ", ") << "{" << row[i].word << ", " << number(row[i].next_state) << ", 0}";
            if ((row[i].word & 1) != 0)
                break;
        }
        out_ << "};\n";
        row_names.push_back(r);
    }
    out_ << "const _xf_dfa_entry* const " << n << "[] = {";
    for (size_t i = 0; i < row_names.size(); ++i)
        out_ << (i == 0 ? "" : ", ") << row_names[i];
    out_ << "};\n";
    done_.emplace(rows, n);
    return n;
}

std::string cpp_writer::automaton(uint64_t w)
{
    if ((w & 0xFFFFFFFFu) == 0xFFFFFFFFu || (w & 1) != 0)
        return "UINT64_C(" + std::to_string(w) + ")";
    return "reinterpret_cast<uintptr_t>(" +
           row_table(reinterpret_cast<const _xf_dfa_entry* const*>(static_cast<uintptr_t>(w))) + ")";
}

std::string cpp_writer::builder(const _xf_builder* b)
{
    if (b == nullptr)
        return "nullptr";
    auto found = done_.find(b);
    if (found != done_.end())
        return "&" + found->second;
    std::string function;
    for (const _xf_builder_name& entry : t_.builder_names)
        if (entry.function == reinterpret_cast<xf_function_address>(b->build_term))
            function = entry.name;
    const std::string builtin_name = builtin_function(function);
    const bool builtin = !builtin_name.empty();
    const std::string target = builtin ? builtin_name : name_ + "_build_" + function;
    if (builtin)
        builtins_used_.insert(function);
    else
        user_builders_.insert(function);
    const std::string n = fresh("builder");
    out_ << "const _xf_builder " << n << " = {" << b->consume << ", &" << target << ", nullptr};\n";
    done_.emplace(b, n);
    return "&" + n;
}

std::string cpp_writer::word(uint64_t w)
{
    if ((w & 1) != 0)
        return "xf_list_word(" + list_node(xf_word_list(w)) + ")";
    return "xf_term_word(" + term_node(xf_word_term(w)) + ")";
}

std::string cpp_writer::scope(const _xf_scope& s)
{
    const std::string inherited = u32_array(s.inherited, static_cast<uint32_t>(s.inherited_count), "inherited");
    std::string declarations = "nullptr";
    if (s.declarations != nullptr) {
        declarations = fresh("declarations");
        out_ << "const _xf_var_decl " << declarations << "[] = {";
        for (uint32_t i = 0; i < s.declaration_count; ++i)
            out_ << (i == 0 ? "" : ", ") << "{" << literal(s.declarations[i].name) << ", "
                 << number(s.declarations[i].type) << "}";
        out_ << "};\n";
    }
    std::string constants = "nullptr";
    if (s.new_constants != nullptr) {
        std::vector<std::string> refs;
        for (uint32_t i = 0; i < s.new_constant_count; ++i)
            refs.push_back(term_ref(s.new_constants[i]));
        constants = fresh("made");
        out_ << "const _xf_term_ref* const " << constants << "[] = {";
        for (size_t i = 0; i < refs.size(); ++i)
            out_ << (i == 0 ? "" : ", ") << refs[i];
        out_ << "};\n";
    }
    std::string copies = "nullptr";
    if (s.copies != nullptr) {
        copies = fresh("copies");
        out_ << "const _xf_copy " << copies << "[] = {";
        for (uint32_t i = 0; i < s.copy_count; ++i)
            out_ << (i == 0 ? "" : ", ") << "{" << number(s.copies[i].from) << ", " << number(s.copies[i].to) << "}";
        out_ << "};\n";
    }
    const std::string deletions = u32_array(s.deletions, s.deletion_count, "deletions");
    return "{" + inherited + ", " + std::to_string(s.inherited_count) + ", " + declarations + ", " +
           number(s.declaration_count) + ", " + constants + ", " + number(s.new_constant_count) + ", " + copies +
           ", " + number(s.copy_count) + ", " + deletions + ", " + number(s.deletion_count) + ", " +
           number(s.binding_count) + "}";
}

std::string cpp_writer::rule_value(const _xf_rule& r)
{
    const std::string pattern = word(r.pattern);
    const std::string replacement = word(r.replacement);
    const std::string s = scope(r.scope);
    return "{" + literal(r.name) + ", " + pattern + ", " + replacement + ", " + s + ", " + number(r.rule_sets) +
           "}";
}

std::string cpp_writer::rule(const _xf_rule* r)
{
    auto found = done_.find(r);
    if (found != done_.end())
        return "&" + found->second;
    const std::string value = rule_value(*r);
    const std::string n = fresh("rule");
    out_ << "const _xf_rule " << n << " = " << value << ";\n";
    done_.emplace(r, n);
    return "&" + n;
}

std::string cpp_writer::alternatives(const _xf_alternatives* a)
{
    if (a == nullptr)
        return "nullptr";
    auto found = done_.find(a);
    if (found != done_.end())
        return "&" + found->second;
    const std::string pids = u32_array(a->pids, a->count, "pids");
    const auto* const* rules = static_cast<const _xf_rule* const*>(a->choices);
    std::vector<std::string> choices;
    for (uint32_t i = 0; i < a->count; ++i)
        choices.push_back(rule(rules[i]));
    const std::string array = fresh("choices");
    out_ << "const _xf_rule* const " << array << "[] = {";
    for (size_t i = 0; i < choices.size(); ++i)
        out_ << (i == 0 ? "" : ", ") << choices[i];
    out_ << "};\n";
    const std::string n = fresh("alternatives");
    out_ << "const _xf_alternatives " << n << " = {" << pids << ", " << array << ", " << number(a->count) << ", 0, "
         << number(a->binding) << "};\n";
    done_.emplace(a, n);
    return "&" + n;
}

std::string cpp_writer::list_var(const _xf_list_var* v)
{
    if (v == nullptr)
        return "nullptr";
    auto found = done_.find(v);
    if (found != done_.end())
        return "&" + found->second;
    const std::string r = v->rule == nullptr ? std::string("nullptr") : rule(v->rule);
    const std::string n = fresh("list_var");
    out_ << "const _xf_list_var " << n << " = {" << number(v->mode) << ", " << r << ", " << number(v->binding)
         << "};\n";
    done_.emplace(v, n);
    return "&" + n;
}

std::string cpp_writer::term_node(const _xf_node* n)
{
    if (n == nullptr)
        return "nullptr";
    auto found = done_.find(n);
    if (found != done_.end())
        return "&" + found->second;
    const std::string alt = n->kind == XF_NODE_ALTERNATIVES ? alternatives(n->alternatives) : "nullptr";
    const std::string ref = term_ref(n->term_ref);
    const std::string bound = u32_array(n->bound_variables, n->bound_variable_count, "bound");
    const std::string body = term_node(n->body);
    const std::string head = term_node(n->head);
    const std::string arguments = list_node(n->arguments);
    const std::string automaton_word = n->kind == XF_NODE_APPLICATION ? automaton(n->automaton) : "0";
    const std::string b = builder(n->builder);
    const std::string input = list_node(n->builder_input);
    const std::string name = fresh("node");
    out_ << "const _xf_node " << name << " = {" << n->info_slot << ", " << number(n->kind) << ", " << alt << ", "
         << ref << ", " << number(n->variable) << ", " << bound << ", " << number(n->bound_variable_count) << ", "
         << body << ", " << head << ", " << arguments << ", " << automaton_word << ", " << b << ", " << input
         << "};\n";
    done_.emplace(n, name);
    return "&" + name;
}

std::string cpp_writer::list_node(const _xf_list_node* n)
{
    if (n == nullptr)
        return "nullptr";
    auto found = done_.find(n);
    if (found != done_.end())
        return "&" + found->second;
    const std::string alt = alternatives(n->alternatives);
    const std::string var = list_var(n->list_var);
    const std::string element = term_node(n->element);
    std::string items = "nullptr";
    if (n->items != nullptr) {
        std::vector<std::string> parts;
        for (uint32_t i = 0; i < n->item_count; ++i)
            parts.push_back(list_node(n->items[i]));
        items = fresh("items");
        out_ << "const _xf_list_node* const " << items << "[] = {";
        for (size_t i = 0; i < parts.size(); ++i)
            out_ << (i == 0 ? "" : ", ") << parts[i];
        out_ << "};\n";
    }
    const std::string b = builder(n->builder);
    const std::string input = list_node(n->builder_input);
    const std::string name = fresh("list");
    out_ << "const _xf_list_node " << name << " = {0, " << number(n->kind) << ", " << alt << ", " << var << ", "
         << element << ", " << items << ", " << number(n->item_count) << ", " << b << ", " << input << "};\n";
    done_.emplace(n, name);
    return "&" + name;
}

template <class T, class F> std::string join(const std::vector<T>& values, F show, const char* empty = "")
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + show(values[i]);
    return values.empty() ? std::string(empty) : text;
}

void cpp_writer::write(std::string& header, std::string& body)
{
    const transformer::impl& t = t_;
    const model::matching_model& m = t.model;
    const std::string records = name_ + "_records";
    const uint32_t start = m.start_state();

    // Rule records first: everything else refers to them.
    std::vector<std::string> case_values;
    for (const _xf_rule& r : t.cases)
        case_values.push_back(rule_value(r));
    const std::string rules_text = out_.str();
    out_.str("");

    std::ostringstream o;
    o << "// " << name_ << "_generated.cpp - written by xfc emit from " << cpp_comment(t.program.file)
      << "; do not edit.\n"
      << "//\n// Static tables and rule records, and the start-up function that fills the\n"
      << "// records, calls their initializers in order and copies the operations.\n"
      << "#include \"" << name_ << "_generated.h\"\n\n#include <cstddef>\n#include <mutex>\n#include <string>\n\n"
      << (compiled_ ? "#include <xfc/compiled.h>\n\n" : "") << "namespace\n{\n\n";
    o << "using RECORDS = " << records << ";\n";

    // PIDs.
    o << "\n// ------------------------------------------------------------------ PIDs\n\n";
    o << "constexpr uint32_t PID_COUNT = " << m.top_pid + 1 << ";\nconstexpr uint32_t PID_TOP = " << m.top_pid
      << ";\nconstexpr uint32_t LEAF_COUNT = " << m.leaf_count() << ";\n";
    o << "const char* const pid_names[PID_COUNT] = {"
      << join(t.pid_names, [](const char* s) { return literal(s); }) << "};\n";
    for (uint32_t pid = 0; pid <= m.top_pid; ++pid)
        o << "const uint32_t descendants_" << pid << "[] = {"
          << join(t.descendant_lists[pid], [](uint32_t v) { return number(v); }) << "};\n";
    o << "const uint32_t* const descendants[PID_COUNT] = {";
    for (uint32_t pid = 0; pid <= m.top_pid; ++pid)
        o << (pid == 0 ? "" : ", ") << "descendants_" << pid;
    o << "};\n";

    // The classifier.
    o << "\n// ------------------------------------------------- constant classification\n\n";
    o << "const char name_type_text[] = " << literal(model::name_type_text) << ";\n";
    o << "const _xf_constant_list_entry classified_constants[] = {"
      << join(t.classified, [](const _xf_constant_list_entry& e) {
             return "{" + number(e.pid) + ", " + literal(e.text) + "}";
         }, "{0, nullptr}")
      << "};\nconstexpr uint32_t CLASSIFIED_COUNT = " << t.classified.size() << ";\n";
    if (!t.type_entries.empty()) {
        o << "uint32_t choose_by_sign(uint64_t /*classifier_context*/, const void* value)\n{\n"
          << "    const int64_t integer = *static_cast<const int64_t*>(value);\n"
          << "    return integer < 0 ? 0 : integer == 0 ? 1 : 2;\n}\n";
        o << "const uint32_t sign_pids[] = {" << number(t.sign_pids[0]) << ", " << number(t.sign_pids[1]) << ", "
          << number(t.sign_pids[2]) << "};\n";
        o << "const _xf_pid_chooser sign_chooser = {&choose_by_sign, 0, sign_pids};\n";
        o << "const _xf_type_list_entry classified_types[] = {{\"int\", reinterpret_cast<uintptr_t>(&sign_chooser)}};\n"
          << "constexpr uint32_t TYPE_ENTRY_COUNT = 1;\n";
    } else {
        o << "const _xf_type_list_entry* const classified_types = nullptr;\nconstexpr uint32_t TYPE_ENTRY_COUNT = 0;\n";
    }

    // The automaton.
    o << "\n// ------------------------------------------------------- the automaton\n\n";
    o << "constexpr uint32_t START_STATE = " << start << ";\nconstexpr uint32_t TOP_LEVEL_FINAL_COUNT = "
      << m.top_level_final_count << ";\nconstexpr uint32_t FINAL_COUNT = " << m.final_count << ";\n";
    o << "const char* const state_names[START_STATE + 1] = {"
      << join(t.state_names, [](const char* s) { return literal(s); }) << "};\n";
    o << "const uint32_t final_pids[] = {" << join(t.final_pids, [](uint32_t v) { return number(v); }, "0")
      << "};\n";
    for (uint32_t s = 0; s <= start; ++s)
        o << "const _xf_arc arcs_" << s << "[] = {"
          << join(t.arc_lists[s], [](const _xf_arc& a) { return "{" + number(a.pid) + ", " + number(a.next_state) + "}"; })
          << "};\n";
    o << "const _xf_arc* const arcs[START_STATE + 1] = {";
    for (uint32_t s = 0; s <= start; ++s)
        o << (s == 0 ? "" : ", ") << "arcs_" << s;
    o << "};\n";
    o << "const _xf_abstraction_pair abstraction_pairs[] = {"
      << join(t.abstraction_pairs, [](const _xf_abstraction_pair& p) {
             return "{" + number(p.body_pid) + ", " + number(p.abstraction_pid) + "}";
         }, "{0, 0}")
      << "};\nconstexpr uint32_t ABSTRACTION_PAIR_COUNT = " << t.abstraction_pairs.size() << ";\n";
    if (t.is_dense) {
        // Written as runs of equal cells (row after row, a run may go on
        // into the next row), spelt out once, at the first start, into a
        // zeroed array: the generated file stays proportional to the runs,
        // not to states times PIDs.
        o << "// The dense table: a leaf PID is its own column, anything else the last.\n"
          << "// As runs of equal cells, row after row; step_matrix is filled from them\n"
          << "// once, at the first start.\n";
        o << "constexpr uint32_t COLUMN_COUNT = LEAF_COUNT + 1;\n";
        std::vector<uint16_t> values;
        std::vector<uint32_t> lengths;
        for (const uint16_t cell : t.matrix) {
            if (!values.empty() && values.back() == cell) {
                ++lengths.back();
                continue;
            }
            values.push_back(cell);
            lengths.push_back(1);
        }
        o << "const uint16_t step_run_values[] = {" << join(values, [](uint16_t v) { return number(v); }, "0")
          << "};\n";
        o << "const uint32_t step_run_lengths[] = {" << join(lengths, [](uint32_t v) { return number(v); }, "0")
          << "};\nconstexpr std::size_t STEP_RUN_COUNT = " << values.size() << ";\n";
        o << "uint16_t step_matrix[(START_STATE + 1) * COLUMN_COUNT];\n"
          << "std::once_flag step_matrix_made;\n"
          << "void make_step_matrix()\n{\n    std::size_t at = 0;\n"
          << "    for (std::size_t r = 0; r < STEP_RUN_COUNT; ++r)\n"
          << "        for (uint32_t i = 0; i < step_run_lengths[r]; ++i)\n"
          << "            step_matrix[at++] = step_run_values[r];\n}\n";
        o << "uint32_t argument_column(void* context, term_node* term)\n{\n"
          << "    auto* pid = static_cast<_xf_pid*>(context);\n"
          << "    const uint32_t p = pid->get_pid(pid, term);\n"
          << "    return p - 1 < LEAF_COUNT ? p : LEAF_COUNT + 1; // 0 and anything beyond: no class\n}\n";
    }

    // Constants and names of the transformer record.
    o << "\n// ---------------------------------------------------------------- rules\n\n";
    o << "const char* const constant_strings[] = {"
      << join(t.constant_strings, [](const char* s) { return literal(s); }, "nullptr")
      << "};\nconstexpr uint64_t CONSTANT_COUNT = " << t.constant_strings.size() << ";\n";
    o << "const char* const constant_names[] = {"
      << join(t.constant_names, [](const char* s) { return literal(s); }, "nullptr") << "};\n";
    o << "const char* const names[] = {" << join(t.names, [](const char* s) { return literal(s); }, "nullptr")
      << "};\nconstexpr uint64_t NAME_COUNT = " << t.names.size() << ";\n";
    o << "const char* const type_strings[] = {"
      << join(t.type_strings, [](const char* s) { return literal(s); }, "nullptr")
      << "};\nconstexpr uint64_t TYPE_COUNT = " << t.type_strings.size() << ";\n";
    o << "const uint32_t rule_set_bits[] = {" << join(t.rule_set_bits, [](uint32_t v) { return number(v); }, "0")
      << "};\nconst char* const rule_set_names[] = {"
      << join(t.rule_set_names, [](const char* s) { return literal(s); }, "nullptr")
      << "};\nconstexpr uint32_t RULE_SET_COUNT = " << t.rule_set_bits.size() << ";\n";
    o << "constexpr uint32_t PARSER_STACK = " << t.parser_stack + 1 << ";\n";

    std::string builder_text;
    unsigned helpers = 0;
    for (const builtin_source& f : builtin_sources)
        if (builtins_used_.count(f.name) != 0)
            helpers |= f.helpers;
    for (const helper_source& h : helper_sources)
        if ((helpers & h.which) != 0)
            builder_text += h.source;
    for (const builtin_source& f : builtin_sources)
        if (builtins_used_.count(f.name) != 0)
            builder_text += f.source;

    std::ostringstream tail;
    tail << "\n// The top-level rule records, one per case, contiguous.\nconst _xf_rule rules[] = {\n";
    for (const std::string& value : case_values)
        tail << "    " << value << ",\n";
    tail << "};\nconstexpr uint32_t RULE_RECORD_COUNT = " << case_values.size() << ";\n";
    tail << "const uint32_t rule_of_record[] = {"
         << join(std::vector<uint32_t>(t.rule_of_case.begin(), t.rule_of_case.end()), [](uint32_t v) { return number(v); })
         << "};\n";
    tail << "const char* const rule_names[] = {"
         << join(t.rule_names, [](const char* s) { return literal(s); }, "nullptr")
         << "};\nconstexpr uint32_t RULE_COUNT = " << t.program.written_rules << ";\n";
    tail << "const _xf_rule* const state_rules[TOP_LEVEL_FINAL_COUNT + 1] = {nullptr";
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s)
        tail << ", &rules[" << (t.state_rules[s] - t.cases.data()) << "]";
    tail << "};\nconst uint32_t state_rule_index[] = {"
         << join(t.state_rule_index, [](uint32_t v) { return number(v); }, "0") << "};\n";
    tail << "const _xf_builder_name builder_names[] = {";
    std::vector<std::string> builder_entries;
    for (const _xf_builder_name& b : t.builder_names) {
        const std::string builtin = builtin_function(b.name);
        if (!builtin.empty() && builtins_used_.count(b.name) == 0)
            continue;
        builder_entries.push_back("{reinterpret_cast<xf_function_address>(&" +
                                  (!builtin.empty() ? builtin : name_ + "_build_" + std::string(b.name)) + "), " +
                                  literal(b.name) + "}");
    }
    tail << join(builder_entries, [](const std::string& s) { return s; }, "{nullptr, nullptr}")
         << "};\nconstexpr uint32_t BUILDER_NAME_COUNT = " << builder_entries.size() << ";\n";

    // Start and stop, as the in-memory transformer starts its records.
    const std::string step_type = t.is_dense ? "_xf_2dstep" : "_xf_hstep";
    tail << "\nstruct stop_guard {\n    RECORDS* records;\n    bool armed = true;\n"
         << "    ~stop_guard()\n    {\n        if (armed)\n            " << name_ << "_stop(records);\n    }\n};\n";
    tail << "\nvoid start(void* records, kir_environment* environment, ut_namehash* names)\n{\n    " << name_
         << "_start(static_cast<RECORDS*>(records), environment, names);\n}\n"
         << "void stop(void* records)\n{\n    " << name_ << "_stop(static_cast<RECORDS*>(records));\n}\n"
         << "_xf_state* state_of(void* records)\n{\n    return &static_cast<RECORDS*>(records)->state;\n}\n";
    compiled_code compiled;
    if (compiled_) {
        compiled = emit_compiled_rules(t, name_);
        tail << compiled.functions;
    }
    tail << "\n} // namespace\n\n";
    tail << "void " << name_ << "_start(" << records << "* records, kir_environment* environment, ut_namehash* names_hash)\n{\n";
    tail << R"(    _xf_state* state = &records->state;
    _ir_context* ir = environment->ir;
    _memory_context* memory = ir->transformer_memory;
    records->environment = environment;
    stop_guard stop_on_failure{records};

    kst_xfst_initialize(state);

    _xf_pid* pid = &state->xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names, PID_COUNT, descendants, 0, nullptr, 0, 0, PID_TOP);
    state->xfpid = pid;

    _xf_constant_pid* cpid = &state->xfcpid_storage;
    cpid->default_pid = )" << m.constant_default_pid << R"(;
    cpid->classifier_context = 0;
    kst_xfcpid_initialize(cpid, environment, CLASSIFIED_COUNT, classified_constants, TYPE_ENTRY_COUNT,
                          classified_types);
    state->xfcpid = cpid;
    pid->type_pid_pair_count = cpid->type_pid_pair_count;
    pid->type_pid_pairs = cpid->type_pid_pairs;

    )" << step_type << R"(* step = &records->step;
)";
    if (t.is_dense) {
        tail << R"(    std::call_once(step_matrix_made, &make_step_matrix);
    step->columns = COLUMN_COUNT;
    step->table = step_matrix;
    step->column_context = pid;
    step->column = &argument_column;
    kst_xf2ds_initialize(step);
)";
    } else {
        tail << R"(    step->state_count = START_STATE;
    step->column_count = PID_COUNT;
    step->column_context = pid;
    step->column = reinterpret_cast<uint32_t (*)(void*, term_node*)>(pid->get_pid);
    kst_xfhs_initialize(step, memory, arcs, descendants, cpid->type_pid_pair_count, cpid->type_pid_pairs, 0, 0, 0);
)";
    }
    tail << R"(
    _dfa_parser_context* parser = &state->parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, memory, PARSER_STACK);
    state->parser = parser;

    _xf_evaluator* evaluator = &state->xfe_storage;
    evaluator->memory = memory;
    evaluator->start_state = START_STATE;
    evaluator->top_level_final_count = TOP_LEVEL_FINAL_COUNT;
    evaluator->final_count = FINAL_COUNT;
    evaluator->variable_pid = )" << m.variable_pid << R"(;
    evaluator->abstraction_default_pid = )" << m.abstraction_default_pid << R"(;
    evaluator->application_default_pid = )" << m.application_default_pid << R"(;
    evaluator->abstraction_pair_count = ABSTRACTION_PAIR_COUNT;
    evaluator->abstraction_pairs = abstraction_pairs;
    evaluator->state_rules = state_rules;
    evaluator->final_pids = final_pids;
    evaluator->enabled_rule_sets = 0;
    for (uint32_t i = 0; i < RULE_SET_COUNT; ++i)
        evaluator->enabled_rule_sets |= rule_set_bits[i];
    evaluator->rule_set_count = RULE_SET_COUNT;
    evaluator->rule_set_bits = rule_set_bits;
    evaluator->pid_context = pid;
    evaluator->step_context = step;
    evaluator->constant_context = cpid;
    evaluator->debug_context = nullptr;
    evaluator->debug_step = nullptr;
    evaluator->step = reinterpret_cast<xf_step_fn>(step->step);
    evaluator->classify_constant = reinterpret_cast<xf_classify_constant_fn>(cpid->classify);
    evaluator->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    evaluator->set_pid = reinterpret_cast<xf_set_pid_fn>(pid->set_pid);
    evaluator->get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid->get_descendants);
    kst_xfe_initialize(evaluator);
    state->xfe = evaluator;

    _xf_transformer_* xft = &state->xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    xft->builder_context = records;
    xft->parser = parser;
    xft->parse = parser->parse;
    xft->for_each_leaf = parser->for_each_leaf;
    xft->alternative = parser->alternative;
    xft->child_count = parser->child_count;
    xft->child = parser->child;
    xft->free_tree = parser->free_tree;
    xft->leaf = parser->leaf;
    const kir_text type_text = {name_type_text, sizeof name_type_text};
    records->name_type = kst_parse_type(environment, &type_text);
    kst_xft_initialize(xft, names_hash, ir, environment, TYPE_COUNT, type_strings, records->name_type, NAME_COUNT,
                       names, CONSTANT_COUNT, constant_strings, 1);
    state->xft = xft;
    evaluator->apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft->apply_rule);
    evaluator->rule_context = xft;

    _xf_debug_states* debug = &state->xfdbg_storage;
    debug->evaluator = evaluator;
    debug->pid_context = pid;
    debug->top_level_final_count = TOP_LEVEL_FINAL_COUNT;
    debug->rule_count = RULE_COUNT;
    debug->state_rules = state_rules;
    debug->state_rule_index = state_rule_index;
    debug->rule_names = rule_names;
    debug->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    kst_xfdbg_initialize(debug, memory, state_names, pid_names);
    state->xfdbg = debug;
)";
    if (compiled_)
        tail << "\n    // The compiled rules (" << compiled.compiled << " of " << compiled.total
             << " rule records) and step.\n" << compiled.install;
    tail << R"(
    stop_on_failure.armed = false;
}

)";
    tail << "void " << name_ << "_stop(" << records << "* records)\n{\n    kst_xfst_clear(&records->state);\n    "
         << (t.is_dense ? "kst_xf2ds_clear" : "kst_xfhs_clear") << "(&records->step);\n"
         << "    if (records->name_type != nullptr) {\n        kst_delete_type(records->environment->ir, records->name_type);\n"
         << "        records->name_type = nullptr;\n    }\n}\n\n";
    tail << "extern const xfc_generated_tables " << name_ << "_tables = {\n"
         << "    " << literal(name_.c_str()) << ",\n    PID_COUNT, pid_names, descendants, PID_TOP,\n    arcs,\n"
         << "    RULE_COUNT, rule_names, RULE_RECORD_COUNT, rules, rule_of_record,\n"
         << "    static_cast<uint32_t>(CONSTANT_COUNT), constant_names, BUILDER_NAME_COUNT, builder_names,\n"
         << "    RULE_SET_COUNT, rule_set_names,\n"
         << "    sizeof(" << records << "), &start, &stop, &state_of, " << (t.is_dense ? 1 : 0) << "u,\n"
         << "    " << (compiled_ ? 1 : 0) << "u, " << compiled.compiled << "u, "
         << (compiled_ ? "&count_into" : "nullptr") << ",\n};\n";

    body = o.str() + builder_text + "\n" + rules_text + tail.str();

    std::ostringstream h;
    h << "// " << name_ << "_generated.h - written by xfc emit from " << cpp_comment(t.program.file)
      << "; do not edit.\n"
      << "#pragma once\n\n#include <ir_xfmr/ir_xfmr.h>\n#include <k_ir/k_ir.h>\n#include <ut/ut.h>\n"
      << "#include <xfc/generated.h>\n\n"
      << "// The records of the transformer; zero-fill before " << name_ << "_start.\n"
      << "struct " << records << " {\n    _xf_state state;\n    " << step_type << " step;\n"
      << "    type_node* name_type;\n    kir_environment* environment;\n"
      << (compiled_ ? "    // The PID of every constant of the rules (compiled rules label new\n"
                      "    // constant terms with them).\n    uint32_t constant_pids[" +
                          std::to_string(std::max<std::size_t>(1, t.constant_strings.size())) +
                          "];\n    // Where compiled rules count applications by rule (null: nowhere).\n"
                          "    uint64_t* counts;\n"
                          "    // The library's evaluate_term, evaluate_application and\n"
                          "    // evaluate_abstraction, for the compiled walk and debugging.\n"
                          "    void (*library_evaluate_term)(_xf_evaluator*, term_node**);\n"
                          "    void (*library_evaluate_application)(_xf_evaluator*, term_node**);\n"
                          "    void (*library_evaluate_abstraction)(_xf_evaluator*, term_node**);\n"
                    : std::string())
      << "};\n\n"
      << "// Starts the transformer over `environment` (its named constants live there\n"
      << "// while it runs); on an exception nothing is left started.\n"
      << "void " << name_ << "_start(" << records << "* records, kir_environment* environment, ut_namehash* names);\n"
      << "void " << name_ << "_stop(" << records << "* records);\n"
      << "// What a host needs besides the records (xfc::transformer::adopt takes it).\n"
      << "extern const xfc_generated_tables " << name_ << "_tables;\n";
    if (!user_builders_.empty()) {
        h << "\n// Builders the host defines; builder_context is the " << records << " object.\n";
        for (const std::string& b : user_builders_)
            h << "term_node* " << name_ << "_build_" << b << "(void* builder_context, _term_list* input);\n";
    }
    header = h.str();
}

} // namespace

bool emit_cpp(std::string_view source, const options& options, const std::string& name, std::string& header,
              std::string& body, std::vector<diagnostic>& diagnostics)
{
    if (const std::string problem = cpp_identifier_problem(name); !problem.empty()) {
        diagnostics.push_back({diagnostic::severity::error, options.file, 0, 0,
                               "the name " + cpp_string_literal(name) + " " + problem});
        return false;
    }
    host scratch(stderr);
    transformer::impl t(scratch);
    if (!take_user_builders(t, options, diagnostics))
        return false;
    for (const std::string& builder_name : t.user_builder_names) {
        // The host defines the builder as NAME_build_B.
        std::string problem = cpp_identifier_problem(builder_name);
        const std::string function = name + "_build_" + builder_name;
        if (const std::string made = cpp_identifier_problem(function); problem.empty() && !made.empty())
            problem = "makes `" + function + "`, which " + made;
        if (!problem.empty()) {
            diagnostics.push_back({diagnostic::severity::error, options.file, 0, 0,
                                   "the builder name " + cpp_string_literal(builder_name) + " " + problem});
            return false;
        }
    }
    if (!parse_rules(source, options.file, t.user_builder_names, t.program, diagnostics) ||
        !lower_rules(t.program, diagnostics))
        return false;
    if (!model::build_model(t.program, t.model, diagnostics))
        return false;
    if (!t.build(diagnostics, options.step, options.dense_limit))
        return false;
    cpp_writer(t, name, options.compiled).write(header, body);
    return true;
}

} // namespace xfc
