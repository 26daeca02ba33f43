// compiled.cpp - specialized C++ for rule records (`xfc emit --compiled`): takes
// a transformer's records and gives the functions of the generated file that
// do what the interpreter does for them.
//
// A top-level rule record whose pattern is built of term variables and
// applications (every argument an item of its own, or n items and then one
// sequence variable for the rest: the "n then list" word), and whose
// template is built of those and of applications and builders over items
// and bound lists, gets a function of its own. It does what the records'
// interpreter does for that record, step by step and in the same order,
// with the record read at compile time instead of at run time:
//
//   - binding: a bound part leaves its slot (annotation field 0, slot null);
//     the head first, then the arguments from the left; a trailing sequence
//     variable takes the arguments after the items into one new list, in
//     order, their slots cleared (annotation fields as they were), as the
//     records collect the leaves of the parse tree; an application's info
//     field goes to its info slot once its arguments are bound, then its
//     emptied shell is deleted, or kept when a template application of the
//     same count refills it (renewed: it reads as a new node; a shell whose
//     count the matched term gave is deleted);
//   - the side lists: new constant terms (labelled with the PID their
//     constant got from the classifier at start-up), clones, deletions;
//   - the template: the head, then the arguments from the left, an
//     application of them, evaluated at once (with a dense table, the
//     automaton runs here, from after a head that is a new constant; the
//     rule of its final state is started straight away while the
//     evaluator's apply_rule is this file's dispatcher, and goes through
//     the evaluator's apply_rule otherwise),
//     then the info slot copied into a term whose info field is still 0;
//     arguments that splice bound lists in are made as the records make
//     them, into a term list (the bound list itself when it is all of them)
//     that the new application takes over; a builder gets its input list
//     (made item by item, bound lists concatenated in as the records
//     concatenate them) and its result is taken as it is;
//   - the replacement takes the matched term's annotation field and slot.
//
// Every term a function owns lives in its frame, one local xfc_terms
// (xfc/compiled.h): the bindings, the shells, the parts under construction
// and the term being evaluated; the bound lists in a local xfc_lists, so
// that an exception deletes everything the run still holds, as the
// interpreter's clean-up does. With a dense table the file also installs a
// whole-term walk (evaluate_term) and evaluate_application of its own. Any other record (alternatives,
// sequence variables elsewhere than last or with an `each` rule, row-table
// words, clones of lists, abstractions, fresh variables, variable terms,
// nested rules) is left to the library's apply_rule, and so is every record
// while the records are in a debug mode (coverage or trace): the reports are
// then the library's own. The dispatcher counts applications where the host
// asked it to (count_into), as a counting step in front of apply_rule would.
#include "compiled.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "emit/cpp_text.h"
#include "records/builders.h"

namespace xfc
{

namespace
{

constexpr uint64_t fixed_word = ~uint64_t{0};

// The arguments after the head, one node each, when every argument is an
// item of its own (a single argument is its item itself); false otherwise.
bool fixed_items(const _xf_list_node* arguments, std::vector<const _xf_node*>* out = nullptr)
{
    std::vector<const _xf_node*> elements;
    if (arguments == nullptr)
        return false;
    if (arguments->kind == XF_LIST_SINGLE) {
        elements.push_back(arguments->element);
    } else if (arguments->kind == XF_LIST_SEQUENCE) {
        for (uint32_t i = 0; i < arguments->item_count; ++i) {
            if (arguments->items[i] == nullptr || arguments->items[i]->kind != XF_LIST_SINGLE)
                return false;
            elements.push_back(arguments->items[i]->element);
        }
    } else {
        return false;
    }
    for (const _xf_node* e : elements)
        if (e == nullptr)
            return false;
    if (out != nullptr)
        *out = std::move(elements);
    return true;
}

std::vector<const _xf_node*> items_of(const _xf_node* application)
{
    std::vector<const _xf_node*> elements;
    fixed_items(application->arguments, &elements);
    return elements;
}

// A part of a template's argument list or builder input: an item built from
// a node, or the list a sequence variable bound (element null).
struct part {
    const _xf_node* element;
    uint32_t list;
};

// The parts of a template list node of single items and list variables: a
// single item, a list variable, or a sequence of them; false otherwise.
bool spliced_parts(const _xf_list_node* list, std::vector<part>* out = nullptr)
{
    std::vector<part> parts;
    if (list == nullptr)
        return false;
    const auto add = [&](const _xf_list_node* item) {
        if (item == nullptr)
            return false;
        if (item->kind == XF_LIST_SINGLE && item->element != nullptr)
            parts.push_back({item->element, 0});
        else if (item->kind == XF_LIST_VARIABLE && item->list_var != nullptr)
            parts.push_back({nullptr, item->list_var->binding});
        else
            return false;
        return true;
    };
    if (list->kind == XF_LIST_SEQUENCE) {
        for (uint32_t i = 0; i < list->item_count; ++i)
            if (!add(list->items[i]))
                return false;
    } else if (!add(list)) {
        return false;
    }
    if (out != nullptr)
        *out = std::move(parts);
    return true;
}

// The nodes among the parts of a template list node.
std::vector<const _xf_node*> elements_of(const _xf_list_node* list)
{
    std::vector<part> parts;
    spliced_parts(list, &parts);
    std::vector<const _xf_node*> elements;
    for (const part& p : parts)
        if (p.element != nullptr)
            elements.push_back(p.element);
    return elements;
}

// A pattern application in the "n then list" word: n single items, then a
// list variable (leaves as one list) for all the other arguments, which is
// the list node itself when n is 0. Its items and the list's binding.
bool n_then_list(const _xf_node* n, std::vector<const _xf_node*>* items = nullptr, uint32_t* rest = nullptr)
{
    const uint64_t word = n->automaton;
    if ((word & 1) == 0 || (word >> 32) != 0 || (word & 0xFFFFFFFFu) == 0xFFFFFFFFu || n->arguments == nullptr)
        return false;
    const uint32_t count = static_cast<uint32_t>(word) >> 1;
    std::vector<const _xf_node*> elements;
    const _xf_list_node* tail = n->arguments;
    if (count > 0) {
        if (tail->kind != XF_LIST_SEQUENCE || tail->item_count != count + 1)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            const _xf_list_node* item = tail->items[i];
            if (item == nullptr || item->kind != XF_LIST_SINGLE || item->element == nullptr)
                return false;
            elements.push_back(item->element);
        }
        tail = tail->items[count];
    }
    if (tail == nullptr || tail->kind != XF_LIST_VARIABLE || tail->list_var == nullptr || tail->list_var->mode != 0)
        return false;
    if (items != nullptr)
        *items = std::move(elements);
    if (rest != nullptr)
        *rest = tail->list_var->binding;
    return true;
}

// The items of a pattern application that bind a term each.
std::vector<const _xf_node*> pattern_items(const _xf_node* application)
{
    std::vector<const _xf_node*> elements;
    if (application->automaton == fixed_word)
        fixed_items(application->arguments, &elements);
    else
        n_then_list(application, &elements);
    return elements;
}

// Pattern nodes: term variables, and applications whose head and items are
// pattern nodes again, of a fixed word or of the "n then list" word (its
// last list variable binds the other arguments as one list). `bound`
// collects the bindings the pattern fills with terms, `lists` those it fills
// with lists.
bool pattern_ok(const _xf_node* n, uint32_t binding_count, std::set<uint32_t>& bound, std::set<uint32_t>& lists)
{
    if (n == nullptr)
        return false;
    switch (n->kind) {
    case XF_NODE_TERM_VARIABLE:
        if (n->term_ref == nullptr || n->term_ref->binding >= binding_count || lists.count(n->term_ref->binding) != 0)
            return false;
        return bound.insert(n->term_ref->binding).second;
    case XF_NODE_APPLICATION: {
        uint32_t rest = 0;
        if (n->automaton == fixed_word) {
            if (!fixed_items(n->arguments))
                return false;
        } else if (!n_then_list(n, nullptr, &rest) || rest >= binding_count || bound.count(rest) != 0 ||
                   !lists.insert(rest).second) {
            return false;
        }
        if (!pattern_ok(n->head, binding_count, bound, lists))
            return false;
        for (const _xf_node* e : pattern_items(n))
            if (!pattern_ok(e, binding_count, bound, lists))
                return false;
        return true;
    }
    default:
        return false;
    }
}

// Template nodes: term variables, and applications and builders whose parts
// are template nodes again or lists the pattern bound (`lists`).
bool template_ok(const _xf_node* n, uint32_t binding_count, const std::set<uint32_t>& lists);

bool parts_ok(const _xf_list_node* list, uint32_t binding_count, const std::set<uint32_t>& lists)
{
    std::vector<part> parts;
    if (!spliced_parts(list, &parts))
        return false;
    for (const part& p : parts)
        if (p.element != nullptr ? !template_ok(p.element, binding_count, lists) : lists.count(p.list) == 0)
            return false;
    return true;
}

bool template_ok(const _xf_node* n, uint32_t binding_count, const std::set<uint32_t>& lists)
{
    if (n == nullptr)
        return false;
    switch (n->kind) {
    case XF_NODE_TERM_VARIABLE:
        return n->term_ref != nullptr && n->term_ref->binding < binding_count && lists.count(n->term_ref->binding) == 0;
    case XF_NODE_BUILDER:
        return n->builder != nullptr && n->builder->build_term != nullptr &&
               parts_ok(n->builder_input, binding_count, lists);
    case XF_NODE_APPLICATION:
        return template_ok(n->head, binding_count, lists) && parts_ok(n->arguments, binding_count, lists);
    default:
        return false;
    }
}

// Whether the record can have a function of its own.
xf_function_address function_of(const _xf_builder* b)
{
    return reinterpret_cast<xf_function_address>(b->build_term);
}

bool uses_unknown_builder(const _xf_node* n, const std::map<xf_function_address, std::string>& builders)
{
    if (n->kind == XF_NODE_BUILDER) {
        if (builders.count(function_of(n->builder)) == 0)
            return true;
        for (const _xf_node* e : elements_of(n->builder_input))
            if (uses_unknown_builder(e, builders))
                return true;
        return false;
    }
    if (n->kind != XF_NODE_APPLICATION)
        return false;
    if (uses_unknown_builder(n->head, builders))
        return true;
    for (const _xf_node* e : elements_of(n->arguments))
        if (uses_unknown_builder(e, builders))
            return true;
    return false;
}

bool compilable(const _xf_rule& r, const std::map<xf_function_address, std::string>& builders)
{
    const _xf_scope& s = r.scope;
    if (xf_word_is_list(r.pattern) || xf_word_is_list(r.replacement) || s.inherited_count > 0 ||
        s.declaration_count != 0 || s.binding_count == 0)
        return false;
    std::set<uint32_t> terms;
    std::set<uint32_t> lists;
    if (!pattern_ok(xf_word_term(r.pattern), s.binding_count, terms, lists) ||
        xf_word_term(r.pattern)->kind != XF_NODE_APPLICATION ||
        !template_ok(xf_word_term(r.replacement), s.binding_count, lists) ||
        uses_unknown_builder(xf_word_term(r.replacement), builders))
        return false;
    for (uint32_t i = 0; i < s.new_constant_count; ++i) {
        if (s.new_constants[i] == nullptr || s.new_constants[i]->constant < 0 ||
            s.new_constants[i]->binding >= s.binding_count || lists.count(s.new_constants[i]->binding) != 0)
            return false;
        terms.insert(s.new_constants[i]->binding);
    }
    // A clone of anything but a term would be a term list.
    for (uint32_t i = 0; i < s.copy_count; ++i) {
        if (s.copies[i].to >= s.binding_count || terms.count(s.copies[i].from) == 0 ||
            lists.count(s.copies[i].to) != 0)
            return false;
        terms.insert(s.copies[i].to);
    }
    for (uint32_t i = 0; i < s.deletion_count; ++i)
        if (s.deletions[i] >= s.binding_count)
            return false;
    return true;
}

class rule_writer
{
  public:
    rule_writer(std::ostringstream& o, bool dense, const std::map<xf_function_address, std::string>& builders)
        : out_(o), o_(body_), dense_(dense), builders_(builders)
    {
    }

    void write(const _xf_rule& r, const std::string& function, const std::string& comment);

  private:
    std::string fresh(const char* stem) { return stem + std::to_string(counter_++); }
    // Indentation follows the nesting of the blocks up to a bound, so that a
    // deep rule's function grows with its nodes, not with their square.
    std::string pad() const { return std::string(4 * std::min(depth_, max_indent), ' '); }
    static constexpr unsigned max_indent = 12;
    void save_info(const _xf_node* n, const std::string& term);
    void copy_info(const _xf_node* n, const std::string& term);
    void bind(const _xf_node* n, const std::string& slot);
    std::string build(const _xf_node* n);

    std::string build_with_builder(const _xf_node* n);
    std::string build_spliced(const _xf_node* n);
    void evaluate(const _xf_node* n, const std::string& v);
    void build_parts(const _xf_node* n, const std::string& into);
    void build_part(const _xf_node* part, const std::string& into);
    void bind_rest(const _xf_node* n, const std::string& term, const std::string& arguments);
    void fill_list(const _xf_list_node* list, const std::string& holder);
    std::string take_list(uint32_t binding);

    // The function's body is written first, then the function with the
    // frame it needs.
    std::ostringstream& out_;
    std::ostringstream body_;
    std::ostringstream& o_;
    bool dense_;
    const std::map<xf_function_address, std::string>& builders_;
    unsigned counter_ = 0;
    unsigned depth_ = 1;
    // Bindings that hold a new constant term of the side lists, by binding:
    // the constant's index.
    std::map<uint32_t, int32_t> made_;
    // Shells: the pattern applications whose nodes are refilled as template
    // applications of the same argument count, by node; each has an entry
    // of its own in the local `shells`.
    std::map<const _xf_node*, unsigned> pattern_shell_;
    std::map<const _xf_node*, unsigned> template_shell_;
    // Bindings that may hold a term at this point of the function.
    std::set<uint32_t> live_;
    // Bindings of lists (sequence variables of the pattern), in the local
    // `fl`, one list each; those that may hold one at this point.
    std::set<uint32_t> lists_;
    std::set<uint32_t> live_lists_;
    std::string list_slot(uint32_t binding) const { return "fl.t[" + std::to_string(binding) + "]"; }
    void assign_shells(const _xf_node* pattern, const _xf_node* replacement);

    // The frame `f` (an xfc_terms) holds every term the function owns: the
    // bindings first, then the shells, then the parts and terms under
    // construction, taken and given back in nested order.
    unsigned bindings_ = 0;
    unsigned top_ = 0;
    unsigned most_ = 0;
    std::string binding_slot(uint32_t binding) const { return "f.t[" + std::to_string(binding) + "]"; }
    std::string shell_slot(unsigned shell) const
    {
        return "f.t[" + std::to_string(bindings_ + shell) + "]";
    }
    unsigned push(unsigned count)
    {
        const unsigned at = top_;
        top_ += count;
        most_ = std::max(most_, top_);
        return at;
    }
    void pop(unsigned count) { top_ -= count; }
};

void rule_writer::save_info(const _xf_node* n, const std::string& term)
{
    if (n->info_slot > 0)
        o_ << pad() << "xft->info_slots[" << n->info_slot - 1 << "] = " << term << "->header & KIR_INFO_MASK;\n";
}

void rule_writer::copy_info(const _xf_node* n, const std::string& term)
{
    if (n->info_slot > 0)
        o_ << pad() << "if (" << term << " != nullptr && (" << term << "->header & KIR_INFO_MASK) == 0)\n"
           << pad() << "    " << term << "->header |= xft->info_slots[" << n->info_slot - 1
           << "] & KIR_INFO_MASK;\n";
}

// Takes the term in `slot` (an expression of type term_node**) apart.
void rule_writer::bind(const _xf_node* n, const std::string& slot)
{
    const std::string t = fresh("t");
    o_ << pad() << "if (term_node* " << t << " = *" << slot << ") {\n";
    ++depth_;
    if (n->kind == XF_NODE_TERM_VARIABLE) {
        o_ << pad() << t << "->annotation = 0;\n" << pad() << "*" << slot << " = nullptr;\n";
        save_info(n, t);
        o_ << pad() << binding_slot(n->term_ref->binding) << " = " << t << ";\n";
        live_.insert(n->term_ref->binding);
    } else {
        const std::string a = fresh("a");
        o_ << pad() << "term_node** " << a << " = kir_argument_slots(" << t << ");\n";
        bind(n->head, "&" + a + "[0]");
        const std::vector<const _xf_node*> items = pattern_items(n);
        for (std::size_t i = 0; i < items.size(); ++i)
            bind(items[i], "&" + a + "[" + std::to_string(i + 1) + "]");
        if (n->automaton != fixed_word)
            bind_rest(n, t, a);
        save_info(n, t);
        o_ << pad() << t << "->annotation = 0;\n" << pad() << "*" << slot << " = nullptr;\n";
        const auto shell = pattern_shell_.find(n);
        if (shell != pattern_shell_.end())
            o_ << pad() << shell_slot(shell->second) << " = " << t << "; // refilled below\n";
        else
            o_ << pad() << "kst_delete_term_recursively(ir, " << t << ");\n";
    }
    --depth_;
    o_ << pad() << "}\n";
}

// The arguments of an "n then list" application after its n items, as the
// records' list variable binds the leaves of its parse tree: one new list
// that takes them over in order, their slots cleared (their annotation
// fields stay).
void rule_writer::bind_rest(const _xf_node* n, const std::string& term, const std::string& arguments)
{
    uint32_t rest = 0;
    n_then_list(n, nullptr, &rest);
    const std::size_t from = pattern_items(n).size() + 1;
    const std::string count = fresh("n");
    const std::string list = fresh("l");
    o_ << pad() << "{\n";
    ++depth_;
    o_ << pad() << "const uint32_t " << count << " = kir_argument_count(" << term << ");\n"
       << pad() << "kst_protect_new_term_list " << list << "(ir, " << count << " - " << from << ");\n"
       << pad() << "for (uint32_t i = " << from << "; i < " << count << "; ++i) {\n"
       << pad() << "    kst_fill_term_list(ir, " << list << ".list, " << arguments << "[i]);\n"
       << pad() << "    " << arguments << "[i] = nullptr;\n"
       << pad() << "}\n"
       << pad() << list_slot(rest) << " = " << list << ".release();\n";
    --depth_;
    o_ << pad() << "}\n";
    live_lists_.insert(rest);
}

// The head and arguments of a template application, each stored into
// `into`[i] (an array expression) as soon as it is built: a bound term taken
// out of the bindings, anything else built first.
void rule_writer::build_parts(const _xf_node* n, const std::string& into)
{
    const std::vector<const _xf_node*> items = items_of(n);
    for (std::size_t i = 0; i <= items.size(); ++i)
        build_part(i == 0 ? n->head : items[i - 1], into + "[" + std::to_string(i) + "]");
}

// One part into `into` (an lvalue of the frame): a bound term taken out of
// the bindings, anything else built first.
void rule_writer::build_part(const _xf_node* part, const std::string& into)
{
    if (part->kind == XF_NODE_TERM_VARIABLE && part->info_slot <= 0) {
        o_ << pad() << into << " = f.take(" << part->term_ref->binding << ");\n";
        live_.erase(part->term_ref->binding);
        return;
    }
    o_ << pad() << "{\n";
    ++depth_;
    const std::string built = build(part);
    o_ << pad() << into << " = " << built << ";\n";
    --depth_;
    o_ << pad() << "}\n";
}

// A bound list taken out of the bindings (null when it holds none).
std::string rule_writer::take_list(uint32_t binding)
{
    live_lists_.erase(binding);
    return "fl.take(" + std::to_string(binding) + ")";
}

// The items and bound lists of a sequence, in order, into the list that
// `holder` (a kst_protect_new_term_list) owns, as the records concatenate
// them: a term through a holder of its own until the list has it, a bound
// list concatenated (its shell deleted) through another.
void rule_writer::fill_list(const _xf_list_node* list, const std::string& holder)
{
    std::vector<part> parts;
    spliced_parts(list, &parts);
    for (const part& p : parts) {
        o_ << pad() << "{\n";
        ++depth_;
        if (p.element != nullptr) {
            const std::string built = build(p.element);
            const std::string held = fresh("h");
            o_ << pad() << "xfc_held " << held << "(ir, " << built << ");\n"
               << pad() << "kst_fill_term_list(ir, " << holder << ".list, " << held << ".term);\n"
               << pad() << held << ".release();\n";
        } else {
            const std::string held = fresh("p");
            o_ << pad() << "xfc_held_list " << held << "(ir, " << take_list(p.list) << ");\n"
               << pad() << "kst_concat_term_list(ir, " << holder << ".list, " << held << ".list);\n"
               << pad() << held << ".release();\n";
        }
        --depth_;
        o_ << pad() << "}\n";
    }
}

// An application whose arguments splice bound lists in, made as the records
// make one of a term list: the head, then the arguments (the bound list
// itself when they are one list variable, else a new list of the parts),
// and an application that takes both over; evaluated like any other. The
// head waits in a slot of the frame until then.
std::string rule_writer::build_spliced(const _xf_node* n)
{
    const std::string v = fresh("v");
    const unsigned at = push(1);
    const unsigned first = bindings_ + static_cast<unsigned>(pattern_shell_.size()) + at;
    const std::string held = "f.t[" + std::to_string(first) + "]";
    const std::string list = fresh("l");
    o_ << pad() << "{\n";
    ++depth_;
    build_part(n->head, held);
    if (n->arguments->kind == XF_LIST_VARIABLE) {
        o_ << pad() << "xfc_held_list " << list << "(ir, " << take_list(n->arguments->list_var->binding) << ");\n";
    } else {
        o_ << pad() << "kst_protect_new_term_list " << list << "(ir, " << 2 * n->arguments->item_count << ");\n";
        fill_list(n->arguments, list);
    }
    o_ << pad() << "term_node* const built = kst_new_application_consume_term_list(ir, 0, " << held << ", " << list
       << ".list);\n"
       << pad() << list << ".release();\n"
       << pad() << held << " = built;\n";
    --depth_;
    o_ << pad() << "}\n";
    evaluate(n, held);
    o_ << pad() << "term_node* " << v << " = f.take(" << first << ");\n";
    pop(1);
    copy_info(n, v);
    return v;
}

// Builds the term of a template node; returns the variable that holds it.
std::string rule_writer::build(const _xf_node* n)
{
    if (n->kind == XF_NODE_BUILDER)
        return build_with_builder(n);
    if (n->kind == XF_NODE_APPLICATION && !fixed_items(n->arguments))
        return build_spliced(n);
    const std::string v = fresh("v");
    if (n->kind == XF_NODE_TERM_VARIABLE) {
        o_ << pad() << "term_node* " << v << " = f.take(" << n->term_ref->binding << ");\n";
        live_.erase(n->term_ref->binding);
        copy_info(n, v);
        return v;
    }
    const std::vector<const _xf_node*> items = items_of(n);
    const uint32_t count = static_cast<uint32_t>(items.size()) + 1;
    const auto shell = template_shell_.find(n);
    if (shell != template_shell_.end()) {
        // The shell of a pattern application of the same count, its slots
        // filled part by part (it owns them as they come) and renewed; it
        // stays in a slot of the frame until it is evaluated.
        const unsigned at = push(1);
        const std::string held = "f.t[" + std::to_string(bindings_ + pattern_shell_.size() + at) + "]";
        const std::string slots = fresh("s");
        o_ << pad() << held << " = f.take(" << bindings_ + shell->second << ");\n"
           << pad() << "if (" << held << " == nullptr) {\n"
           << pad() << "    term_node* const none[" << count << "] = {};\n"
           << pad() << "    " << held << " = kst_new_application_n(ir, 0, " << count << ", none);\n"
           << pad() << "}\n"
           << pad() << "{\n";
        ++depth_;
        o_ << pad() << "term_node** " << slots << " = kir_argument_slots(" << held << ");\n";
        build_parts(n, slots);
        o_ << pad() << "kst_renew_application(ir, " << held << ", 0);\n";
        --depth_;
        o_ << pad() << "}\n";
        evaluate(n, held);
        o_ << pad() << "term_node* " << v << " = f.take(" << bindings_ + pattern_shell_.size() + at << ");\n";
        pop(1);
        copy_info(n, v);
        return v;
    }
    // A new application of parts built into slots of the frame, which it
    // takes over; it then sits in the first of them until it is evaluated.
    const unsigned at = push(count);
    const unsigned first = bindings_ + static_cast<unsigned>(pattern_shell_.size()) + at;
    const std::string parts = "(&f.t[" + std::to_string(first) + "])";
    const std::string held = "f.t[" + std::to_string(first) + "]";
    o_ << pad() << "{\n";
    ++depth_;
    build_parts(n, parts);
    o_ << pad() << "term_node* const built = kst_new_application_n(ir, 0, " << count << ", " << parts << ");\n";
    for (uint32_t i = 1; i < count; ++i)
        o_ << pad() << "f.t[" << first + i << "] = nullptr;\n";
    o_ << pad() << held << " = built;\n";
    --depth_;
    o_ << pad() << "}\n";
    evaluate(n, held);
    o_ << pad() << "term_node* " << v << " = f.take(" << first << ");\n";
    pop(count);
    copy_info(n, v);
    return v;
}

// Evaluates the application just built, which sits in the frame's slot
// `held` (the evaluation may rewrite it there).
void rule_writer::evaluate(const _xf_node* n, const std::string& held)
{
    // A head that is a new constant term of this run has the PID of its
    // constant: the run starts after it.
    const auto made = n->head->kind == XF_NODE_TERM_VARIABLE ? made_.find(n->head->term_ref->binding) : made_.end();
    if (!dense_)
        o_ << pad() << "evaluator->evaluate_application(evaluator, &" << held << ");\n";
    else if (made != made_.end())
        o_ << pad() << "run_built(records, evaluator, &" << held << ", next_state(START_STATE, records->constant_pids["
           << made->second << "]), 1);\n";
    else
        o_ << pad() << "run_built(records, evaluator, &" << held << ", START_STATE, 0);\n";
}

// Pairs each template application with an unpaired pattern application of
// the same argument count, in the order they are built and bound.
void rule_writer::assign_shells(const _xf_node* pattern, const _xf_node* replacement)
{
    std::vector<const _xf_node*> bound;
    // The shell of an application whose arguments are bound as a list has
    // the count of the term it matched: it is deleted at once.
    const std::function<void(const _xf_node*)> walk_pattern = [&](const _xf_node* n) {
        if (n->kind != XF_NODE_APPLICATION)
            return;
        walk_pattern(n->head);
        for (const _xf_node* e : pattern_items(n))
            walk_pattern(e);
        if (n->automaton == fixed_word)
            bound.push_back(n);
    };
    walk_pattern(pattern);
    std::vector<bool> taken(bound.size(), false);
    const std::function<void(const _xf_node*)> walk_template = [&](const _xf_node* n) {
        std::vector<const _xf_node*> parts;
        if (n->kind == XF_NODE_BUILDER)
            parts = elements_of(n->builder_input);
        else if (n->kind == XF_NODE_APPLICATION) {
            parts = elements_of(n->arguments);
            parts.insert(parts.begin(), n->head);
        }
        for (const _xf_node* part : parts)
            walk_template(part);
        // An application of spliced lists is made of its list.
        if (n->kind != XF_NODE_APPLICATION || !fixed_items(n->arguments))
            return;
        for (std::size_t i = 0; i < bound.size(); ++i) {
            if (taken[i] || items_of(bound[i]).size() != items_of(n).size())
                continue;
            taken[i] = true;
            const unsigned index = static_cast<unsigned>(pattern_shell_.size());
            pattern_shell_[bound[i]] = index;
            template_shell_[n] = index;
            return;
        }
    };
    walk_template(replacement);
}

// A builder's term: its input list built item by item (bound lists
// concatenated in as the records concatenate them), the builder called on
// it, the list deleted (emptied first when the builder takes its terms
// over). The result is taken as it is: not evaluated, no info field copied.
std::string rule_writer::build_with_builder(const _xf_node* n)
{
    std::vector<const _xf_node*> input;
    const bool items = fixed_items(n->builder_input, &input);
    const std::string v = fresh("v");
    const std::string list = fresh("l");
    o_ << pad() << "term_node* " << v << ";\n" << pad() << "{\n";
    ++depth_;
    if (!items) {
        o_ << pad() << "kst_protect_new_term_list " << list << "(ir, "
           << (n->builder_input->kind == XF_LIST_SEQUENCE ? 2 * n->builder_input->item_count : 1) << ");\n";
        fill_list(n->builder_input, list);
    } else {
        o_ << pad() << "kst_protect_new_term_list " << list << "(ir, " << input.size() << ");\n";
    }
    for (const _xf_node* part : input) {
        o_ << pad() << "{\n";
        ++depth_;
        const std::string built = build(part);
        const std::string held = fresh("h");
        o_ << pad() << "xfc_held " << held << "(ir, " << built << ");\n"
           << pad() << "kst_fill_term_list(ir, " << list << ".list, " << held << ".term);\n"
           << pad() << held << ".release();\n";
        --depth_;
        o_ << pad() << "}\n";
    }
    o_ << pad() << v << " = " << builders_.at(function_of(n->builder)) << "(xft->builder_context, " << list << ".list);\n";
    if (n->builder->consume != 0)
        o_ << pad() << list << ".list->count = 0;\n";
    --depth_;
    o_ << pad() << "}\n";
    return v;
}

void rule_writer::write(const _xf_rule& r, const std::string& function, const std::string& comment)
{
    const _xf_scope& s = r.scope;
    bindings_ = s.binding_count;
    std::set<uint32_t> terms;
    pattern_ok(xf_word_term(r.pattern), s.binding_count, terms, lists_);
    assign_shells(xf_word_term(r.pattern), xf_word_term(r.replacement));
    bind(xf_word_term(r.pattern), "slot");
    for (uint32_t i = 0; i < s.new_constant_count; ++i) {
        const _xf_term_ref* ref = s.new_constants[i];
        // The constant's PID, as the classifier gave it at start-up.
        o_ << "    f.drop(" << ref->binding << ");\n"
           << "    " << binding_slot(ref->binding) << " = kst_new_constant_term(ir, 0, xft->constants[" << ref->constant
           << "]);\n"
           << "    label(records, " << binding_slot(ref->binding) << ", records->constant_pids[" << ref->constant << "]);\n";
        made_[ref->binding] = ref->constant;
        live_.insert(ref->binding);
    }
    for (uint32_t i = 0; i < s.copy_count; ++i) {
        // The clone is made before the old entry goes, as the records do.
        const std::string c = fresh("c");
        o_ << "    term_node* " << c << " = kst_clone_term(ir, " << binding_slot(s.copies[i].from) << ");\n"
           << "    f.drop(" << s.copies[i].to << ");\n"
           << "    " << binding_slot(s.copies[i].to) << " = " << c << ";\n";
        made_.erase(s.copies[i].to);
        live_.insert(s.copies[i].to);
    }
    for (uint32_t i = 0; i < s.deletion_count; ++i) {
        if (lists_.count(s.deletions[i]) != 0) {
            o_ << "    fl.drop(" << s.deletions[i] << ");\n";
            live_lists_.erase(s.deletions[i]);
            continue;
        }
        o_ << "    f.drop(" << s.deletions[i] << ");\n";
        live_.erase(s.deletions[i]);
    }
    const std::string replacement = build(xf_word_term(r.replacement));
    // What the template did not take goes now, as the clean-up of the
    // records would delete it; then the frame is empty (every shell was
    // refilled, every part taken).
    for (uint32_t binding : live_)
        o_ << "    f.drop(" << binding << ");\n";
    for (uint32_t binding : live_lists_)
        o_ << "    fl.drop(" << binding << ");\n";
    if (!lists_.empty())
        o_ << "    fl.forget();\n";
    o_ << "    f.forget();\n"
       << "    if (" << replacement << " != nullptr)\n"
       << "        " << replacement << "->annotation = link;\n"
       << "    term_node* old = *slot;\n"
       << "    *slot = " << replacement << ";\n"
       << "    if (old != nullptr)\n"
       << "        kst_delete_term_recursively(ir, old);\n"
       << "}\n";

    const std::size_t frame = bindings_ + pattern_shell_.size() + most_;
    out_ << "\n// " << comment << "\n";
    // Out of line, so that the dispatcher keeps a small frame of its own.
    out_ << "[[gnu::noinline]] void " << function << "(RECORDS* records, _xf_transformer_* xft, term_node** slot)\n{\n";
    out_ << "    _ir_context* ir = xft->ir_context;\n"
         << "    _xf_evaluator* evaluator = xft->evaluator;\n"
         << "    (void)evaluator;\n"
         << "    (void)records;\n"
         << "    const uint64_t link = *slot != nullptr ? (*slot)->annotation : 0;\n"
         << "    // Bindings [0, " << bindings_ << "), shells [" << bindings_ << ", "
         << bindings_ + pattern_shell_.size() << "), parts and terms under construction after.\n"
         << "    xfc_terms<" << frame << "> f(ir);\n";
    if (!lists_.empty())
        out_ << "    // The lists that sequence variables bind, by binding.\n"
             << "    xfc_lists<" << bindings_ << "> fl(ir);\n";
    out_ << body_.str();
}

// A rule's name and source for the comment above its function: the source's
// line breaks as spaces, the whole through cpp_comment.
std::string rule_comment(const char* name, std::string source)
{
    for (char& c : source)
        if (c == '\n' || c == '\r')
            c = ' ';
    return cpp_comment(std::string(name != nullptr ? name : "") + ": " + source);
}

} // namespace

compiled_code emit_compiled_rules(const transformer::impl& t, const std::string& name)
{
    compiled_code code;
    // The function of every builder record, by the name the generated file
    // gives it: build_B for a built-in builder, NAME_build_B for a user's.
    std::map<xf_function_address, std::string> builders;
    for (const _xf_builder_name& entry : t.builder_names) {
        const std::string builtin = builtin_function(entry.name);
        builders.emplace(entry.function, !builtin.empty() ? builtin : name + "_build_" + entry.name);
    }
    std::ostringstream o;
    o << "\n// ------------------------------------------------------ compiled rules\n";
    o << R"(
// A term's PID, and labelling a term, as the PID record's get_pid and
// set_pid do.
[[maybe_unused]] inline uint32_t pid_of(RECORDS* records, term_node* term)
{
    _xf_pid* pid = &records->state.xfpid_storage;
    return kir_vt_get_u32(pid->ir_context, pid->annotation_table, term);
}
[[maybe_unused]] inline void label(RECORDS* records, term_node* term, uint32_t p)
{
    _xf_pid* pid = &records->state.xfpid_storage;
    kir_vt_set_u32(pid->ir_context, pid->annotation_table, term, p);
}

// Counts top-level record k, about to run, where the host asked for counts
// (count_into): as a counting step in front of apply_rule counts, a record
// whose rule sets are all enabled, in every mode.
inline void count_rule(RECORDS* records, size_t k, uint32_t enabled)
{
    if (records->counts != nullptr && (rules[k].rule_sets & ~enabled) == 0 && rule_of_record[k] < RULE_COUNT)
        ++records->counts[rule_of_record[k]];
}

// The start of top-level record k's run by its function, as the library's
// apply_rule starts one: a rule whose rule sets are not all enabled does not
// fire; it is counted; the info slots start at 0.
inline bool start_rule(RECORDS* records, _xf_transformer_* xft, size_t k, uint32_t enabled)
{
    if ((rules[k].rule_sets & ~enabled) != 0)
        return false;
    if (records->counts != nullptr && rule_of_record[k] < RULE_COUNT)
        ++records->counts[rule_of_record[k]];
    for (int32_t i = 0; i < xft->info_slot_count; ++i)
        xft->info_slots[i] = 0;
    return true;
}
)";
    // Which records get a function of their own.
    std::vector<std::string> functions(t.cases.size());
    for (std::size_t i = 0; i < t.cases.size(); ++i)
        if (compilable(t.cases[i], builders))
            functions[i] = "rule_" + std::to_string(i);
    if (t.is_dense) {
        o << R"(
// The dense table's next state after an argument of PID p: a leaf PID is
// its own column, anything else the last.
[[maybe_unused]] inline uint32_t next_state(uint32_t state, uint32_t p)
{
    const uint32_t column = p - 1 < LEAF_COUNT ? p : LEAF_COUNT + 1;
    return step_matrix[COLUMN_COUNT * state + column - 1];
}

void compiled_apply_rule(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled);
)";
        for (const std::string& f : functions)
            if (!f.empty())
                o << "void " << f << "(RECORDS* records, _xf_transformer_* xft, term_node** slot);\n";
        o << R"(
// The rule of top-level final state `state` on the term in the slot, as the
// evaluator's apply_rule runs it. While the evaluator's apply_rule is this
// file's dispatcher (over these records) and no debug mode is on, a rule
// with a function of its own is started (start_rule) and run here, as the
// dispatcher would. Anything else goes through the evaluator's apply_rule.
// Every call in it is its last act.
[[maybe_unused]] inline void fire(RECORDS* records, _xf_evaluator* evaluator, term_node** slot, uint32_t state)
{
    const uint32_t enabled = evaluator->enabled_rule_sets;
    if (evaluator->apply_rule != &compiled_apply_rule || evaluator->rule_context != records ||
        evaluator->debug_step != nullptr) {
        evaluator->apply_rule(evaluator->rule_context, slot, state_rules[state], enabled);
        return;
    }
    _xf_transformer_* xft = records->state.xft;
    switch (state) {
)";
        for (uint32_t s = 1; s < t.state_rules.size(); ++s) {
            if (t.state_rules[s] == nullptr)
                continue;
            const std::size_t k = static_cast<std::size_t>(t.state_rules[s] - t.cases.data());
            if (k >= functions.size() || functions[k].empty())
                continue;
            o << "    case " << s << ":\n"
              << "        if (start_rule(records, xft, " << k << ", enabled))\n"
              << "            " << functions[k] << "(records, xft, slot);\n"
              << "        return;\n";
        }
        o << R"(    default:
        compiled_apply_rule(records, slot, state_rules[state], enabled);
        return;
    }
}

// The evaluator's evaluate_application (no debug mode) for an application
// built here, its run taken up at argument `first` in `state`: the PID of
// the state it ends in, then the rule of a top-level final state.
//
// Out of line, and its calls are its last acts (fire's too): each rule that
// a level of the rewrite nests costs the frame of its own function alone.
[[maybe_unused, gnu::noinline]] void run_built(RECORDS* records, _xf_evaluator* evaluator, term_node** slot, uint32_t state, uint32_t first)
{
    term_node* term = *slot;
    term_node** arguments = kir_argument_slots(term);
    for (uint32_t i = first, count = kir_argument_count(term); i < count && state != 0; ++i)
        state = next_state(state, pid_of(records, arguments[i]));
    if (state == 0 || state > FINAL_COUNT) {
        label(records, term, evaluator->application_default_pid);
        return;
    }
    label(records, term, final_pids[state - 1]);
    if (state <= TOP_LEVEL_FINAL_COUNT)
        fire(records, evaluator, slot, state);
}

// The records of the evaluator this file installs its walk into.
inline RECORDS* records_of(_xf_evaluator* evaluator)
{
    return reinterpret_cast<RECORDS*>(reinterpret_cast<char*>(evaluator) - offsetof(RECORDS, state.xfe_storage));
}

// What a walk reads at every level, in one place so that a level's frame
// stays small: the records, the evaluator, and the last constant the walk
// classified with its PID (the terms of a walk repeat their constants, as
// the levels of a numeral do, and a constant's class does not change while
// the walk runs).
struct walk_context {
    RECORDS* records;
    _xf_evaluator* evaluator;
    constant_node* constant;
    uint32_t pid;
};

inline void label_constant(walk_context* w, term_node* term)
{
    constant_node* constant = kir_constant_of(term);
    if (constant != w->constant || constant == nullptr) {
        w->pid = w->evaluator->classify_constant(w->evaluator->constant_context, constant);
        w->constant = constant;
    }
    label(w->records, term, w->pid);
}

// The evaluator's whole-term walk (evaluate_term) and evaluate_application,
// run here while no debug mode is on, as the library's walk runs: bottom
// up, a constant labelled by the classifier, a variable with the variable
// PID, an abstraction by the library's evaluate_abstraction once its body
// is labelled, an application by the automaton once its head and arguments
// are (its rule may fire). While debugging, the library's own walk runs.
//
// The walk keeps the terms it is inside of in an array of its own (on the C
// stack up to a depth of 32, then on the heap), 16 bytes a level: a numeral
// of a million levels costs 16 MB there instead of a million frames, and a
// deep term does not take more of the C stack here than in the library.
struct walk_level {
    term_node** slot;
    uint64_t next; // the subterm to walk next
};

[[gnu::noinline]] void walk(walk_context* w, term_node** root)
{
    walk_level near[32];
    std::vector<walk_level> far;
    walk_level* levels = near;
    size_t room = 32;
    size_t depth = 0;
    term_node** slot = root;
    for (;;) {
        // Down: a leaf is labelled at once, anything else becomes a level.
        const uint32_t kind = kir_kind(*slot);
        if (kind == KIR_CONSTANT) {
            label_constant(w, *slot);
        } else if (kind == KIR_VARIABLE) {
            label(w->records, *slot, w->evaluator->variable_pid);
        } else {
            if (depth == room) {
                if (far.empty())
                    far.assign(near, near + depth);
                far.resize(2 * room);
                levels = far.data();
                room = far.size();
            }
            levels[depth++] = {slot, 0};
        }
        // Up: the next subterm of the innermost level, or the level itself
        // once its subterms are done.
        for (;;) {
            if (depth == 0)
                return;
            walk_level* top = &levels[depth - 1];
            term_node* term = *top->slot;
            if (kir_kind(term) == KIR_APPLICATION) {
                if (top->next < kir_argument_count(term)) {
                    slot = &kir_argument_slots(term)[top->next++];
                    break;
                }
                --depth;
                run_built(w->records, w->evaluator, top->slot, START_STATE, 0);
            } else {
                if (top->next == 0) {
                    top->next = 1;
                    slot = kir_body_slot(term);
                    break;
                }
                --depth;
                w->records->library_evaluate_abstraction(w->evaluator, top->slot);
            }
        }
    }
}

void compiled_evaluate_term(_xf_evaluator* evaluator, term_node** slot)
{
    RECORDS* records = records_of(evaluator);
    if (evaluator->debug_step != nullptr) {
        records->library_evaluate_term(evaluator, slot);
        return;
    }
    walk_context w{records, evaluator, nullptr, 0};
    walk(&w, slot);
}

void compiled_evaluate_application(_xf_evaluator* evaluator, term_node** slot)
{
    RECORDS* records = records_of(evaluator);
    if (evaluator->debug_step != nullptr) {
        records->library_evaluate_application(evaluator, slot);
        return;
    }
    run_built(records, evaluator, slot, START_STATE, 0);
}
)";
    }
    for (std::size_t i = 0; i < t.cases.size(); ++i) {
        ++code.total;
        if (functions[i].empty())
            continue;
        ++code.compiled;
        rule_writer(o, t.is_dense, builders)
            .write(t.cases[i], functions[i],
                   rule_comment(t.cases[i].name, i < t.case_source.size() ? t.case_source[i] : ""));
    }
    o << R"(
// The evaluator's apply_rule: the rule's own function when it has one and
// no debug mode is on, the library's apply_rule otherwise.
void compiled_apply_rule(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled)
{
    auto* records = static_cast<RECORDS*>(context);
    _xf_transformer_* xft = records->state.xft;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(rule) - reinterpret_cast<uintptr_t>(rules);
    if (offset >= sizeof rules || offset % sizeof(_xf_rule) != 0) {
        xft->apply_rule(xft, slot, rule, enabled); // a nested record
        return;
    }
    const size_t k = offset / sizeof(_xf_rule);
    if (records->state.xfe->debug_step == nullptr) {
        switch (k) {
)";
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (functions[i].empty())
            continue;
        o << "        case " << i << ":\n"
          << "            if (start_rule(records, xft, k, enabled))\n"
          << "                " << functions[i] << "(records, xft, slot);\n"
          << "            return;\n";
    }
    o << "        default:\n            break;\n        }\n    }\n"
      << "    count_rule(records, k, enabled);\n    xft->apply_rule(xft, slot, rule, enabled);\n}\n";
    o << R"(
void count_into(void* records, uint64_t* counts)
{
    static_cast<RECORDS*>(records)->counts = counts;
}
)";
    if (t.is_dense) {
        o << R"(
// The dense step: the argument's PID read from the PID record's table, its
// column (a leaf PID its own, anything else the last) and the next state.
uint32_t compiled_step(_xf_2dstep* step, uint32_t state, term_node* term)
{
    auto* pid = static_cast<_xf_pid*>(step->column_context);
    return next_state(state, kir_vt_get_u32(pid->ir_context, pid->annotation_table, term));
}
)";
        code.install = "    step->step = &compiled_step;\n"
                       "    evaluator->step = reinterpret_cast<xf_step_fn>(step->step);\n"
                       "    records->library_evaluate_term = evaluator->evaluate_term;\n"
                       "    records->library_evaluate_application = evaluator->evaluate_application;\n"
                       "    records->library_evaluate_abstraction = evaluator->evaluate_abstraction;\n"
                       "    evaluator->evaluate_term = &compiled_evaluate_term;\n"
                       "    evaluator->evaluate_application = &compiled_evaluate_application;\n";
    }
    code.install += "    for (uint64_t i = 0; i < CONSTANT_COUNT; ++i)\n"
                    "        records->constant_pids[i] = cpid->classify(cpid, xft->constants[i]);\n"
                    "    evaluator->apply_rule = &compiled_apply_rule;\n    evaluator->rule_context = records;\n";
    code.functions = o.str();
    return code;
}

} // namespace xfc
