// beta.cpp - @apply(F, A1, ..., An): the body of the abstraction F with the
// terms A1..An put in place of its n binders, capture-avoiding.
#include <xfc/beta.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace xfc
{

namespace
{

// The free variables of a term, by object.
std::unordered_set<const variable_node*> free_variables(const term_node* term)
{
    std::unordered_set<const variable_node*> free;
    std::unordered_map<const variable_node*, uint32_t> bound;
    struct frame {
        const term_node* term;
        bool leaving;
    };
    std::vector<frame> work{{term, false}};
    while (!work.empty()) {
        const frame f = work.back();
        work.pop_back();
        const term_node* t = f.term;
        if (t == nullptr)
            continue;
        switch (kir_kind(t)) {
        case KIR_VARIABLE: {
            const variable_node* v = kir_variable_of(t);
            const auto found = bound.find(v);
            if (found == bound.end() || found->second == 0)
                free.insert(v);
            break;
        }
        case KIR_ABSTRACTION: {
            const auto* a = reinterpret_cast<const kir_abstraction*>(t);
            for (uint32_t i = 0; i < a->variable_count; ++i) {
                uint32_t& depth = bound[a->variables[i]];
                depth += f.leaving ? -1u : 1u;
            }
            if (!f.leaving) {
                work.push_back({t, true});
                work.push_back({a->body, false});
            }
            break;
        }
        case KIR_APPLICATION: {
            const auto* app = reinterpret_cast<const kir_application*>(t);
            for (uint32_t i = 0; i < app->argument_count; ++i)
                work.push_back({app->arguments[i], false});
            break;
        }
        default:
            break;
        }
    }
    return free;
}

// Owns the terms of the builder's input until they are used.
struct input_guard {
    _ir_context* ir;
    _term_list* input;
    ~input_guard()
    {
        for (uint32_t i = 0; i < input->count; ++i) {
            kst_delete_term_recursively(ir, input->terms[i]);
            input->terms[i] = nullptr;
        }
    }
};

} // namespace

} // namespace xfc

extern "C" term_node* xfc_beta_apply(_ir_context* ir, _term_list* input)
{
    using namespace xfc;
    input_guard guard{ir, input};
    const uint32_t n = input->count == 0 ? 0 : input->count - 1;
    term_node* f = input->count == 0 ? nullptr : input->terms[0];
    if (f == nullptr || kir_kind(f) != KIR_ABSTRACTION ||
        reinterpret_cast<kir_abstraction*>(f)->variable_count != n)
        throw ut_exception("@apply: argument 1 is not an abstraction of " + std::to_string(n) +
                           (n == 1 ? " binder" : " binders"));
    auto* abstraction = reinterpret_cast<kir_abstraction*>(f);
    std::unordered_map<const variable_node*, const term_node*> substitute;
    std::unordered_set<const variable_node*> captured;
    for (uint32_t i = 0; i < n; ++i) {
        // A later binder of the same variable hides an earlier one.
        substitute[abstraction->variables[i]] = input->terms[i + 1];
        for (const variable_node* v : free_variables(input->terms[i + 1]))
            captured.insert(v);
    }

    // Walk the body in place: a variable term of a binder becomes a copy
    // of its argument; an inner abstraction that binds a variable free in
    // an argument gets a new variable of its own first. `renamed` maps
    // variables to their stand-ins where an inner binder was renamed, and
    // a binder shadowed by an inner one is substituted no more beneath it.
    struct frame {
        term_node** slot;
        bool leaving;
        std::vector<std::pair<const variable_node*, const term_node*>> saved; // substitutions hidden
        std::vector<std::pair<variable_node*, variable_node*>> renames;       // old -> new, undone
    };
    std::unordered_map<const variable_node*, variable_node*> renamed;
    std::vector<frame> work;
    work.push_back({kir_body_slot(f), false, {}, {}});
    while (!work.empty()) {
        frame fr = std::move(work.back());
        work.pop_back();
        if (fr.leaving) {
            for (auto it = fr.saved.rbegin(); it != fr.saved.rend(); ++it) {
                if (it->second != nullptr)
                    substitute[it->first] = it->second;
            }
            for (const auto& [old_variable, new_variable] : fr.renames)
                renamed.erase(old_variable);
            continue;
        }
        term_node* t = *fr.slot;
        if (t == nullptr)
            continue;
        switch (kir_kind(t)) {
        case KIR_VARIABLE: {
            variable_node* v = kir_variable_of(t);
            const auto found = substitute.find(v);
            if (found != substitute.end() && found->second != nullptr) {
                term_node* copy = kst_clone_term(ir, found->second);
                kst_delete_term(ir, t);
                *fr.slot = copy;
            } else if (const auto r = renamed.find(v); r != renamed.end()) {
                term_node* stand_in = kst_new_variable_term(ir, 0, r->second);
                kst_delete_term(ir, t);
                *fr.slot = stand_in;
            }
            break;
        }
        case KIR_ABSTRACTION: {
            auto* a = reinterpret_cast<kir_abstraction*>(t);
            frame leave{nullptr, true, {}, {}};
            for (uint32_t i = 0; i < a->variable_count; ++i) {
                variable_node* v = a->variables[i];
                const auto found = substitute.find(v);
                if (found != substitute.end() && found->second != nullptr) {
                    leave.saved.emplace_back(v, found->second);
                    found->second = nullptr;
                }
                if (captured.count(v) != 0 && renamed.count(v) == 0) {
                    // A new variable of the same name and type, held by
                    // the abstraction in place of the old one.
                    variable_node* fresh = kst_new_variable_with_annotation(ir, v->type, v->name);
                    a->variables[i] = kst_copy_variable(ir, fresh);
                    renamed[v] = a->variables[i];
                    leave.renames.emplace_back(v, a->variables[i]);
                    kst_delete_variable(ir, v);
                }
            }
            leave.slot = fr.slot;
            work.push_back(std::move(leave));
            work.push_back({kir_body_slot(t), false, {}, {}});
            break;
        }
        case KIR_APPLICATION: {
            term_node** slots = kir_argument_slots(t);
            for (uint32_t i = kir_argument_count(t); i-- > 0;)
                work.push_back({&slots[i], false, {}, {}});
            break;
        }
        default:
            break;
        }
    }
    term_node* body = *kir_body_slot(f);
    *kir_body_slot(f) = nullptr;
    return body; // the guard deletes F's shell and the arguments
}
