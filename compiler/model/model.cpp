// model.cpp - the matching model of a rule file (model.h): build_model runs
// the builder (builder.h) and warns of the rule cases that never fire; the
// names and keys of constants and patterns.
#include "model.h"

#include <algorithm>
#include <cctype>

#include "builder.h"

namespace xfc::model
{

namespace
{

// Whether a name can be written without quotes: `_x1'` can, `2x` and the empty name cannot. The
// casts matter, since a negative char is undefined for the cctype functions.
bool plain_name(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\''))
            return false;
    return true;
}

} // namespace

namespace detail
{

// Needs number_states to have run: it sets `fires`, and the states it makes show which case wins
// instead.
void builder::warn_unfired()
{
    // A written rule also fires through the copies that lowering made of it
    // (in the fall-through of a case with conditions before it).
    std::vector<bool> copy_fires(program_.rules.size(), false);
    // A `counts_as` that is not negative is the index of the written rule that the lowered case
    // stands for.
    for (const rule_case& rc : m_.cases) {
        const ast::rule_case& source = program_.rules[rc.rule].cases[rc.index];
        if (rc.fires && program_.rules[rc.rule].lowered && source.counts_as >= 0)
            copy_fires[static_cast<size_t>(source.counts_as)] = true;
    }
    for (const rule_case& rc : m_.cases) {
        if (rc.fires || program_.rules[rc.rule].lowered || copy_fires[rc.rule])
            continue;
        const ast::rule& r = program_.rules[rc.rule];
        const ast::rule_case& source = r.cases[rc.index];
        // The first state that accepts this case's pattern names the case that wins there. The
        // search relies on `accepted` being sorted, as number_states leaves it. If no state
        // accepts the pattern, `shadow` stays -1.
        int32_t shadow = -1;
        for (const state& st : m_.states) {
            if (std::binary_search(st.accepted.begin(), st.accepted.end(), rc.predicate) &&
                st.rule_case >= 0) {
                shadow = st.rule_case;
                break;
            }
        }
        // The index counts from 0 and the message from 1, so index 0 reads "case 1"; a rule with a
        // single case goes by its name alone.
        const std::string what =
            r.cases.size() > 1 ? "case " + std::to_string(rc.index + 1) + " of rule `" + r.name + "`"
                               : "rule `" + r.name + "`";
        std::string message;
        if (shadow >= 0) {
            const rule_case& other = m_.cases[static_cast<size_t>(shadow)];
            const ast::rule& by = program_.rules[other.rule];
            const std::string shadower =
                by.cases.size() > 1 ? "case " + std::to_string(other.index + 1) + " of rule `" + by.name + "`"
                                    : "rule `" + by.name + "`";
            message = what + " can never fire: " + shadower + " (line " +
                      std::to_string(by.cases[other.index].where.line) + ") comes first wherever it applies";
        } else {
            message = what + " can never fire: no term matches its pattern";
        }
        // The warning points at the case itself, not at the start of its rule.
        out_.push_back({diagnostic::severity::warning, program_.file, source.where.line,
                        source.where.column, message});
    }
}

} // namespace detail

// A plain name comes back unchanged; others are put between backquotes, so a`b becomes `a``b` and
// the empty name becomes two backquotes.
std::string quote_name(const std::string& name)
{
    if (plain_name(name))
        return name;
    // As the term IR's printer quotes: ` doubled, control characters and
    // backslashes as the text form's escapes (docs/text_form.md).
    static const char hex[] = "0123456789ABCDEF";
    std::string quoted = "`";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char byte = name[i];
        const unsigned char c = static_cast<unsigned char>(byte);
        // 0 stands for the end of the name, where a backslash stays single.
        const unsigned char after = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        // The order of the tests matters: newline, return and tab have short escapes and must come
        // before the general control character test, which writes 0x1B as \x1B. Bytes from 0x80 up
        // pass unchanged.
        if (c == '`')
            quoted += "``";
        else if (c == '\\')
            // \\ only where the term IR would read an escape: before an
            // escape's letter or a control character (printed as one).
            quoted += after == '\\' || after == 'n' || after == 'r' || after == 't' || after == 'x' ||
                              (after != 0 && (after < 0x20 || after == 0x7F))
                          ? "\\\\"
                          : "\\";
        else if (c == '\n')
            quoted += "\\n";
        else if (c == '\r')
            quoted += "\\r";
        else if (c == '\t')
            quoted += "\\t";
        else if (c < 0x20 || c == 0x7F)
            quoted += std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
        else
            quoted += byte;
    }
    return quoted + "`";
}

// This text, after a "c", is also the key that predicate_key looks constants up by, so a change
// here must match the keys the model was built with.
std::string constant_text(const ast::expr& e)
{
    switch (e.kind) {
    case ast::expr_kind::integer: {
        // A missing type and an explicit `int` give the same text: 7 is "7" either way, while 7 of
        // type nat is "7:nat".
        const std::string type = e.type_text.empty() ? "int" : e.type_text;
        return std::to_string(e.integer) + (type == "int" ? "" : ":" + type);
    }
    case ast::expr_kind::symbol:
        return "#" + quote_name(e.name) + ":" + e.type_text;
    // Any other kind is treated as a named constant: foo gives "foo:sym".
    default:
        return quote_name(e.name) + ":" + name_type_text;
    }
}

// Works from the inside out: each subpattern is replaced by its predicate's number, and the key
// made of those is looked up in turn. The result is a number as text, "_" for a wildcard, or "?".
// `unknown` is only ever set, so the caller must clear it first.
std::string predicate_key(const matching_model& m, const ast::expr& e, bool* unknown)
{
    // Uses find, so asking about an unregistered pattern adds nothing to the index.
    const auto lookup = [&](const std::string& key) -> std::string {
        auto found = m.predicate_index.find(key);
        if (found == m.predicate_index.end()) {
            *unknown = true;
            return "?";
        }
        return std::to_string(found->second);
    };
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol:
        return lookup("c" + constant_text(e));
    case ast::expr_kind::variable:
        // A variable without a class has no predicate to look up; "_" stands for it in the
        // enclosing key.
        return e.class_name.empty() ? "_" : lookup("k" + e.class_name);
    case ast::expr_kind::class_ref:
        return lookup("k" + e.name);
    // With s as predicate 4, s(_) has the key "a(4,_,)". The comma after each item keeps 1 and 2
    // apart from 12, and "..." keeps a sequence apart from a single wildcard.
    case ast::expr_kind::application: {
        std::string key = "a(";
        for (const ast::expr& child : e.children) {
            key += child.kind == ast::expr_kind::sequence ? std::string("...")
                                                          : predicate_key(m, child, unknown);
            key += ",";
        }
        return lookup(key + ")");
    }
    case ast::expr_kind::abstraction: {
        // A missing body and a wildcard body share the key "l(-1)", the number being that of
        // `any`.
        const std::string body =
            e.children.empty() ? std::string("-1") : predicate_key(m, e.children[0], unknown);
        return lookup("l(" + (body == "_" ? std::string("-1") : body) + ")");
    }
    // A sequence is handled only as an application's child; on its own it ends here as unknown.
    default:
        *unknown = true;
        return "?";
    }
}

int32_t pattern_predicate(const matching_model& model, const ast::expr& pattern)
{
    bool unknown = false;
    // Both special results must be dealt with before the conversion: stoi would throw on "?" and
    // on "_". After them the key is the number of a registered predicate.
    const std::string key = predicate_key(model, pattern, &unknown);
    // -2 keeps an unknown pattern distinct from `any`, which is -1.
    if (unknown)
        return -2;
    if (key == "_")
        return any;
    return static_cast<int32_t>(std::stoi(key));
}

bool build_model(const ast::program& program, matching_model& model,
                 std::vector<diagnostic>& diagnostics)
{
    // The builder keeps references to the three arguments and lasts only for this call; what it
    // makes stays in `model` and `diagnostics`.
    return detail::builder(program, model, diagnostics).run();
}

} // namespace xfc::model
