// predicates.cpp - the patterns' predicates: takes a rule's pattern and gives
// its predicate, interning the constants, classes and subpatterns beneath it
// in the model; the size of a predicate, for naming.
#include "builder.h"

namespace xfc::model::detail
{

// The key decides identity: when it is already known, p is dropped and the earlier index returned,
// so a key has to spell out everything that tells two predicates apart. The callers' prefixes "k",
// "c", "a(" and "l(" keep classes, constants, applications and abstractions from colliding in the
// one index.
int32_t builder::add_predicate(predicate p, const std::string& key)
{
    auto found = m_.predicate_index.find(key);
    if (found != m_.predicate_index.end())
        return found->second;
    const int32_t index = static_cast<int32_t>(m_.predicates.size());
    m_.predicates.push_back(std::move(p));
    m_.predicate_index.emplace(key, index);
    return index;
}

// Constants are shared by their constant_text, so equal texts give one entry, whose fields come
// from the first expression seen.
int32_t builder::add_constant(const ast::expr& e)
{
    const std::string text = constant_text(e);
    auto found = m_.constant_index.find(text);
    if (found != m_.constant_index.end())
        return found->second;
    constant c;
    c.text = text;
    switch (e.kind) {
    case ast::expr_kind::integer:
        c.k = constant::kind::integer;
        c.value = e.integer;
        // An integer without a type counts as int, and int is left out of the display: 5 shows as
        // "5", but 5 of type long as "5:long".
        c.type_text = e.type_text.empty() ? "int" : e.type_text;
        c.display = std::to_string(e.integer) + (c.type_text == "int" ? "" : ":" + c.type_text);
        break;
    case ast::expr_kind::symbol:
        c.k = constant::kind::symbol;
        c.name = e.name;
        c.type_text = e.type_text;
        c.display = "#" + quote_name(e.name) + ":" + e.type_text;
        break;
    default:
        c.k = constant::kind::named;
        c.name = e.name;
        c.display = e.name;
        break;
    }
    const int32_t index = static_cast<int32_t>(m_.constants.size());
    m_.constants.push_back(std::move(c));
    m_.constant_index.emplace(text, index);
    return index;
}

// A class is told apart by its name alone. A name the program doesn't define becomes a builtin
// class, without alternatives.
int32_t builder::intern_class(const std::string& name)
{
    const std::string key = "k" + name;
    auto found = m_.predicate_index.find(key);
    if (found != m_.predicate_index.end())
        return found->second;
    predicate p;
    p.class_name = name;
    p.text = name;
    const ast::class_def* definition = nullptr;
    // The loop runs to the end, so the last definition of a name is the one used.
    for (const ast::class_def& c : program_.classes)
        if (c.name == name)
            definition = &c;
    if (definition == nullptr) {
        p.k = predicate::kind::builtin_class;
        return add_predicate(std::move(p), key);
    }
    p.k = predicate::kind::user_class;
    // The class is entered before its alternatives are interned. An alternative that mentions the
    // class again then finds this index and stops; in the other order the recursion would not end.
    const int32_t index = add_predicate(std::move(p), key);
    std::vector<int32_t> alternatives;
    for (const ast::expr& alternative : definition->alternatives)
        alternatives.push_back(intern(alternative));
    // Interning the alternatives may have grown the vector and moved its elements, so the entry is
    // reached by index and not through a reference kept from before.
    m_.predicates[static_cast<size_t>(index)].alternatives = std::move(alternatives);
    return index;
}

// Works bottom up: the predicates of the children are interned first, and their indices make up
// the parent's key, so equal subpatterns share one entry.
int32_t builder::intern(const ast::expr& e)
{
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol: {
        predicate p;
        p.k = predicate::kind::constant;
        p.constant = add_constant(e);
        p.text = m_.constants[static_cast<size_t>(p.constant)].display;
        return add_predicate(std::move(p), "c" + constant_text(e));
    }
    case ast::expr_kind::variable:
        // The variable's name is not used: f(X, X) and f(X, Y) get the same predicate, and nothing
        // here records that two positions must be equal.
        return e.class_name.empty() ? any : intern_class(e.class_name);
    case ast::expr_kind::class_ref:
        return intern_class(e.name);
    case ast::expr_kind::application: {
        predicate p;
        p.k = predicate::kind::application;
        // With f at index 0 and a builtin class Int at 1, the pattern f(X:Int, ...) gets the key
        // "a(0,1,...,)" and the text "f(_:Int, ...)".
        std::string key = "a(";
        std::string text;
        for (size_t i = 0; i < e.children.size(); ++i) {
            const ast::expr& child = e.children[i];
            item it;
            if (child.kind == ast::expr_kind::sequence) {
                it.sequence = true;
                key += "...";
            } else {
                it.predicate = intern(child);
                key += it.predicate == any ? std::string("_")
                                           : std::to_string(it.predicate);
            }
            key += ",";
            // Constants, applications and abstractions print as their own text; a class gets "_:"
            // before its name, which keeps it apart from a constant of that name.
            const std::string part =
                it.sequence ? std::string("...")
                            : it.predicate == any
                                  ? std::string("_")
                                  : m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::application ||
                                        m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::constant ||
                                        m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::abstraction
                                        ? m_.predicates[static_cast<size_t>(it.predicate)].text
                                        : "_:" + m_.predicates[static_cast<size_t>(it.predicate)].text;
            // Child 0 is the head and opens the parenthesis, so the first argument, child 1, takes
            // no comma.
            if (i == 0)
                text = part + "(";
            else
                text += (i == 1 ? "" : ", ") + part;
            p.items.push_back(it);
        }
        key += ")";
        p.text = text + ")";
        return add_predicate(std::move(p), key);
    }
    case ast::expr_kind::abstraction: {
        predicate p;
        p.k = predicate::kind::abstraction;
        p.body = e.children.empty() ? any : intern(e.children[0]);
        p.text = "\\. " + (p.body == any ? std::string("_")
                                         : m_.predicates[static_cast<size_t>(p.body)].text);
        return add_predicate(std::move(p), "l(" + std::to_string(p.body) + ")");
    }
    default:
        return any;
    }
}

// Counts the predicate itself plus what lies beneath it, with 0 for any and for a sequence:
// f(_:Int, ...) gives 1 + 1 + 1 + 0 = 3. Results are kept in node_counts_, even though the method
// is const.
uint32_t builder::node_count(int32_t p) const
{
    if (p == any)
        return 0;
    const size_t index = static_cast<size_t>(p);
    if (node_counts_.size() <= index)
        node_counts_.resize(m_.predicates.size(), 0);
    // Zero can mean "not yet counted" because a finished count is at least 1.
    if (node_counts_[index] != 0)
        return node_counts_[index];
    const predicate& pr = m_.predicates[index];
    uint32_t n = 1;
    switch (pr.k) {
    case predicate::kind::application:
        for (const item& it : pr.items)
            n += it.sequence ? 0 : node_count(it.predicate);
        break;
    case predicate::kind::abstraction:
        n += node_count(pr.body);
        break;
    // A class counts as 1 and its alternatives are not entered, so a class that refers to itself
    // can't make the recursion endless.
    default:
        break;
    }
    node_counts_[index] = n;
    return n;
}

} // namespace xfc::model::detail
