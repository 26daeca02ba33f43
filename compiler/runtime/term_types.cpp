// term_types.cpp - a term of the term IR and the types the rule file declares
// for its constants in; the first application that does not fit them out
// (transformer::type_mismatch), checked as the front end checks the
// applications of rules (front/names.cpp, check_application).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "front/text.h"
#include "records/records.h"

namespace xfc
{

namespace
{

// What is known of a term's type: a type of the term IR (a literal's, a
// variable's), a type the file declares (a typed named constant's, the
// result of applying one), or nothing.
struct input_type {
    const type_node* ir = nullptr;
    const ast::type* declared = nullptr;

    bool known() const { return ir != nullptr || declared != nullptr; }
};

class type_reader
{
  public:
    explicit type_reader(kir_environment* environment) : environment_(environment) {}

    std::string_view name(const input_type& t) const
    {
        if (t.declared != nullptr)
            return t.declared->name;
        const char* name = kst_type_constructor_name(environment_->ir, t.ir->constructor);
        return name != nullptr ? std::string_view(name) : std::string_view();
    }
    std::size_t arity(const input_type& t) const
    {
        return t.declared != nullptr ? t.declared->arguments.size() : t.ir->argument_count;
    }
    input_type argument(const input_type& t, std::size_t i) const
    {
        if (t.declared != nullptr)
            return {nullptr, &t.declared->arguments[i]};
        return {t.ir->arguments[i], nullptr};
    }
    bool is_fun(const input_type& t) const { return name(t) == "fun" && arity(t) > 0; }

    // Whether two known types are the same: names and arguments, without
    // recursion (an input's type may nest as deep as its text).
    bool same(const input_type& a, const input_type& b) const
    {
        std::vector<std::pair<input_type, input_type>> work{{a, b}};
        while (!work.empty()) {
            const auto [x, y] = work.back();
            work.pop_back();
            if (x.ir != nullptr && x.ir == y.ir)
                continue;
            if (name(x) != name(y) || arity(x) != arity(y))
                return false;
            for (std::size_t i = 0; i < arity(x); ++i)
                work.emplace_back(argument(x, i), argument(y, i));
        }
        return true;
    }

    std::string text(const input_type& t) const
    {
        std::string text;
        if (t.declared != nullptr) {
            text = t.declared->text();
        } else {
            kst_print_type(
                environment_, t.ir,
                [](const char* piece, void* out) {
                    static_cast<std::string*>(out)->append(piece);
                    return 0;
                },
                &text);
        }
        return front::printable(text, front::max_quoted_type);
    }

  private:
    kir_environment* environment_;
};

class term_checker
{
  public:
    term_checker(const transformer::impl& body, kir_environment* environment) : reader_(environment)
    {
        for (const ast::constant_decl& constant : body.program.constants) {
            const constant_node* named = kst_name_to_constant(environment, constant.name.c_str());
            if (named != nullptr)
                named_.emplace(named, &constant);
        }
    }

    std::string run(const term_node* term)
    {
        // Bottom up without recursion: a frame per application or
        // abstraction whose parts are being looked at; the known types of
        // the parts looked at so far.
        struct frame {
            const term_node* term;
            uint32_t next;
        };
        std::vector<frame> frames;
        std::vector<input_type> types;
        const auto enter = [&](const term_node* t) {
            if (t == nullptr) {
                types.emplace_back();
                return;
            }
            switch (kir_kind(t)) {
            case KIR_CONSTANT:
                types.push_back(constant_type(t));
                return;
            case KIR_VARIABLE:
                types.push_back({kir_variable_of(t)->type, nullptr});
                return;
            default:
                frames.push_back({t, 0});
            }
        };
        enter(term);
        while (!frames.empty()) {
            frame& top = frames.back();
            term_node* t = const_cast<term_node*>(top.term);
            if (kir_kind(t) == KIR_ABSTRACTION) {
                if (top.next++ == 0) {
                    enter(*kir_body_slot(t));
                    continue;
                }
                frames.pop_back();
                types.back() = {}; // the body's type is not the abstraction's
                continue;
            }
            const uint32_t count = kir_argument_count(t);
            if (top.next < count) {
                enter(kir_argument_slots(t)[top.next++]);
                continue;
            }
            frames.pop_back();
            const std::size_t base = types.size() - count;
            input_type result;
            std::string mismatch = check_application(t, &types[base], result);
            if (!mismatch.empty())
                return mismatch;
            types.resize(base);
            types.push_back(result);
        }
        return {};
    }

  private:
    input_type constant_type(const term_node* t) const
    {
        const constant_node* constant = kir_constant_of(t);
        const auto found = named_.find(constant);
        if (found == named_.end())
            return {constant->type, nullptr};
        return found->second->typed ? input_type{nullptr, &found->second->declared} : input_type{};
    }

    // The head of an application as messages name it: `f`, `f(...)`.
    std::string head_text(const term_node* head) const
    {
        bool applied = false;
        while (head != nullptr && kir_kind(head) == KIR_APPLICATION) {
            head = kir_argument_slots(const_cast<term_node*>(head))[0];
            applied = true;
        }
        std::string text = "?";
        if (head != nullptr && kir_kind(head) == KIR_VARIABLE) {
            text = kir_variable_of(head)->name;
        } else if (head != nullptr && kir_kind(head) == KIR_CONSTANT) {
            const constant_node* constant = kir_constant_of(head);
            const auto found = named_.find(constant);
            if (found != named_.end())
                text = found->second->name;
            else if (constant->value_kind == KIR_VALUE_SYMBOL)
                text = std::string("#") + constant->value.symbol;
            else
                text = std::to_string(constant->value.integer);
        }
        return "`" + front::printable(text, front::max_name_bytes) + (applied ? "(...)`" : "`");
    }

    // An application's arguments against its head's type, where that is
    // known: a typed named constant takes the arguments of its fun type
    // (none for another type), and any head of a fun type those of its type.
    // `types` are the head's and the arguments'; `result` gets the
    // application's type.
    std::string check_application(const term_node* t, const input_type* types,
                                  input_type& result) const
    {
        const input_type& head = types[0];
        if (!head.known())
            return {};
        const term_node* head_term = kir_argument_slots(const_cast<term_node*>(t))[0];
        const bool fun = reader_.is_fun(head);
        const bool named = head_term != nullptr && kir_kind(head_term) == KIR_CONSTANT &&
                           named_.count(kir_constant_of(head_term)) != 0;
        if (!fun && !named)
            return {};
        const std::size_t parameters = fun ? reader_.arity(head) - 1 : 0;
        const std::size_t given = kir_argument_count(t) - 1;
        if (given != parameters)
            return head_text(head_term) + " takes " + front::arguments_text(parameters) +
                   ", given " + std::to_string(given);
        for (std::size_t i = 0; i < given; ++i) {
            const input_type& argument = types[i + 1];
            const input_type expected = reader_.argument(head, i);
            if (argument.known() && !reader_.same(argument, expected))
                return "argument " + std::to_string(i + 1) + " of " + head_text(head_term) +
                       " has type " + reader_.text(argument) + ", expected " +
                       reader_.text(expected);
        }
        if (fun)
            result = reader_.argument(head, parameters);
        return {};
    }

    type_reader reader_;
    std::unordered_map<const constant_node*, const ast::constant_decl*> named_;
};

} // namespace

std::string transformer::type_mismatch(const term_node* term) const
{
    bool typed = false;
    for (const ast::constant_decl& constant : impl_->program.constants)
        typed = typed || constant.typed;
    if (!typed || term == nullptr)
        return {};
    return term_checker(*impl_, impl_->h.environment()).run(term);
}

} // namespace xfc
