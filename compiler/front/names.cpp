// names.cpp - the raw syntax tree and the declarations of a rule file in,
// resolved names, checked terms and types, the filled ast, errors and
// warnings out.
#include "names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace xfc::front
{

namespace
{

// The head of an application as messages name it: `f`, `f(...)`.
std::string head_text(const expr& head)
{
    const expr* inner = &head;
    bool applied = false;
    // Applications can nest in the head place: for `f(x)(y)` the walk goes from the outer
    // application to `f(x)` and then to `f`, and the message shows `f(...)`. The test for children
    // keeps an application without any from being read past its end.
    while (inner->kind == expr_kind::application && !inner->children.empty()) {
        inner = &inner->children[0];
        applied = true;
    }
    std::string text;
    switch (inner->kind) {
    case expr_kind::integer:
        text = std::to_string(inner->integer);
        break;
    case expr_kind::symbol:
        text = "#" + inner->name;
        break;
    default:
        text = inner->name;
        break;
    }
    // The name goes through printable with max_name_bytes as its bound, so the text of the rule
    // file does not reach a message raw.
    return "`" + printable(text, max_name_bytes) + (applied ? "(...)`" : "`");
}

// The type of every named constant in the term IR.
constexpr std::string_view name_type = "sym";

// Folds the ASCII letters A to Z and leaves each other byte as it is, so the bytes of a multi-byte
// character compare exactly and the result does not depend on the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The edit distance of `a` and `b` (insertions, deletions, replacements and
// swaps of two neighbours, letters compared without case), when it is at
// most 2; 3 for anything more, and for names longer than names may be.
// Only the band of the table within 2 of its diagonal is computed, in rows
// on the stack, so a long name costs a few steps a byte.
std::size_t near_distance(std::string_view a, std::string_view b)
{
    // Stands for every distance of 3 or more. Cells are capped at it, which keeps them within a
    // uint8_t however long the names are.
    constexpr std::size_t far = 3;
    // Names whose lengths differ by more than 2 need more than 2 edits, so they are settled
    // without a table. The bound on `b` is also what keeps the row accesses below inside
    // `storage`; `a` needs none of its own, since it is at most 2 bytes longer.
    if (a.size() > b.size() + 2 || b.size() > a.size() + 2 || b.size() > max_name_bytes)
        return far;
    // rows[0] is row i of the table (a's first i bytes against b's first j),
    // rows[1] row i - 1, rows[2] row i - 2. The band moves right a place a
    // row: a cell right of it was never written (far), and the one cell
    // left of it that the row reads is set to far.
    uint8_t storage[3][max_name_bytes + 1];
    for (auto& row : storage)
        std::fill(row, row + b.size() + 1, far);
    uint8_t* rows[3] = {storage[0], storage[1], storage[2]};
    // Row 0 compares the empty prefix of `a` with the first j bytes of `b`: j insertions. Places
    // beyond 2 keep the far value they were filled with.
    for (std::size_t j = 0; j <= b.size() && j <= 2; ++j)
        rows[0][j] = static_cast<uint8_t>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Turns the three buffers by one row: the oldest becomes the current one, the last current
        // one becomes `above`, and the one before that `two_above`. Just the pointers move. Stale
        // cells in the reused buffer do no harm, as the band lies further right by now and the
        // cell to its left is set again below.
        std::rotate(std::begin(rows), std::begin(rows) + 2, std::end(rows));
        uint8_t* row = rows[0];
        const uint8_t* above = rows[1];
        const uint8_t* two_above = rows[2];
        // The band in row i runs from column i - 2 to i + 2, cut to the table. For i = 5 and a `b`
        // of 6 bytes that is columns 3 to 6.
        const std::size_t from = i > 2 ? i - 2 : 1;
        const std::size_t to = std::min(b.size(), i + 2);
        // In rows 1 and 2 this cell is column 0, where i deletions turn the prefix of `a` into
        // nothing. From row 3 on it lies outside the band and has to read as far, or a value left
        // from an earlier row would be taken for a neighbour.
        row[from - 1] = static_cast<uint8_t>(i <= 2 ? i : far);
        bool near = i <= 2;
        for (std::size_t j = from; j <= to; ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            // The three ways into a cell: drop a byte of `a`, insert a byte of `b`, or pair the
            // two bytes, which is free when they are the same but for case.
            std::size_t d = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (same ? 0 : 1)});
            // A swap of two neighbours costs one edit and continues from two rows up and two
            // columns left. So `cosn` is 1 away from `cons`, where two replacements would have
            // made it 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                d = std::min<std::size_t>(d, two_above[j - 2] + 1);
            row[j] = static_cast<uint8_t>(std::min(d, far));
            near = near || row[j] < far;
        }
        // Once a whole row is far, no later row can come back under 3. That holds for swaps too,
        // although they skip a row: a cell of value v two rows up gives this row a cell of at most
        // v + 1, so a far row here means v was at least 2 and the swap ends at 3 or more.
        if (!near)
            return far;
    }
    return rows[0][b.size()];
}

// How far apart a name may be from a constant's and still be taken for a
// misspelling of it: a difference of case alone always, one edit when both
// have at least 3 bytes, two when both have at least 6 (a letter or two
// away from a short name is any other short name).
bool close_enough(std::size_t distance, std::string_view name, std::string_view constant)
{
    // The shorter name decides. `ad` against `add` is one edit, but the shorter has 2 bytes, so it
    // is no misspelling; `Add` against `add` is distance 0 and counts at any length.
    const std::size_t shorter = std::min(name.size(), constant.size());
    return distance == 0 || (distance == 1 && shorter >= 3) || (distance == 2 && shorter >= 6);
}

// Words for a type that is known, to follow the name of a term in a message. Without an exact type
// it speaks of an integer type, so a type about which nothing is known must not be passed here:
// callers come this way after agree has refused a pair.
std::string type_words(const known_type& type)
{
    return type.exact ? "has type " + type_quote(*type.exact) : std::string("has an integer type");
}

// Shows a variable the way a rule file writes it, with `...` after a sequence variable, so that a
// message can be matched with the source.
std::string variable_text(const std::string& name, bool sequence)
{
    return quoted(sequence ? name + "..." : name);
}

} // namespace

// The private members are inline: only this file calls them, and the small
// steps of the resolution fold into one frame a level of nesting (the
// [[gnu::noinline]] ones keep their larger frames off that path).

checker::checker(const raw_file& file, const std::vector<std::string>& user_builders,
                 ast::program& program, std::vector<located_error>& errors,
                 std::vector<located_error>& warnings)
    : file_(file), user_builders_(user_builders.begin(), user_builders.end()), program_(program),
      errors_(errors), warnings_(warnings)
{
}

// The order matters. Terms are resolved against the full tables of constants and classes, so a
// name may be used before its declaration; check_rules also needs the integer classes that
// check_classes works out. Since program_.constants stops growing after the first step, the later
// steps may hold pointers into it, as known types and close_constants_ do.
void checker::run()
{
    declare_constants();
    declare_classes();
    check_classes();
    check_rules();
}

// Records the error and returns: checking goes on, so one run can report several. Callers
// therefore leave a usable node or an unknown type behind them.
inline void checker::error(position where, std::string message)
{
    errors_.push_back({where, std::move(message)});
}

// A file that declares no constant has only variables, heads too: it is
// written that way on purpose, and gets no warnings.
inline void checker::warning(position where, std::string message)
{
    if (!program_.constants.empty())
        warnings_.push_back({where, std::move(message)});
}

// The table maps a name to an index, not to a pointer, because program_.constants moves its
// elements while declare_constants appends. The pointer given out is good once all constants are
// declared.
inline const ast::constant_decl* checker::find_constant(const std::string& name) const
{
    const auto found = constants_.find(name);
    return found == constants_.end() ? nullptr : &program_.constants[found->second];
}

inline bool checker::is_class(const std::string& name) const
{
    return classes_.count(name) != 0;
}

// Answers false for an unknown name. For a user class it reads integer_class_, which check_classes
// sizes and fills, so it must not be asked before that; inside a cycle that is still being walked
// the entry is 0 and the answer is false.
inline bool checker::is_integer_class(const std::string& name) const
{
    const auto found = classes_.find(name);
    if (found == classes_.end())
        return false;
    if (found->second.builtin)
        return found->second.integer;
    return integer_class_[found->second.definition] != 0;
}

// ---- declarations

inline void checker::declare_constants()
{
    for (const raw_constant& statement : file_.constants) {
        for (const raw_name& name : statement.names) {
            // The size before the append is the index the new constant will get. A repeated name
            // leaves the map alone, so the first declaration stays in force and its position can
            // be named in the error.
            const auto [found, inserted] =
                constants_.try_emplace(name.text, program_.constants.size());
            if (!inserted) {
                error(name.where,
                      "constant " + quoted(name.text) + " is declared twice (first at " +
                          position_text(program_.constants[found->second].where) + ")");
                continue;
            }
            ast::constant_decl declaration;
            declaration.name = name.text;
            declaration.where = name.where;
            declaration.typed = statement.typed;
            // An untyped constant keeps the default arity of its declaration and gives terms an
            // unknown type, which turns the argument checks off for it.
            if (statement.typed) {
                copy_type(statement.type, declaration.declared);
                // A fun type lists its parameters and then its result, so the arity is one less
                // than its arguments: fun(int, int, sym) has 3 and gives arity 2. A typed constant
                // that is no function gets 0.
                declaration.arity = is_fun(statement.type)
                                        ? static_cast<int32_t>(std::min<std::size_t>(
                                              statement.type.arguments.size() - 1, INT32_MAX))
                                        : 0;
            }
            program_.constants.push_back(std::move(declaration));
        }
    }
}

// Enters the built-in classes first and the file's after them, so a user class that takes a
// built-in name fails to insert and is told apart by the `builtin` flag. Alternatives are not
// looked at yet, which lets classes refer to later ones.
inline void checker::declare_classes()
{
    static const char* const integer_classes[] = {"integer", "negative", "zero", "positive",
                                                  "natural"};
    for (const char* name : ast::builtin_classes) {
        class_info info;
        info.builtin = true;
        info.integer = std::find_if(std::begin(integer_classes), std::end(integer_classes),
                                    [name](const char* integer) {
                                        // One side is made a string_view so that the characters
                                        // are compared and not the two pointers.
                                        return std::string_view(name) == integer;
                                    }) != std::end(integer_classes);
        classes_.emplace(name, info);
    }
    for (std::size_t i = 0; i < file_.classes.size(); ++i) {
        const raw_name& name = file_.classes[i].name;
        class_info info;
        // The index of the class in file_.classes, which also indexes the definitions, references
        // and integer_class_ in check_classes.
        info.definition = i;
        const auto [found, inserted] = classes_.try_emplace(name.text, info);
        if (inserted)
            continue;
        if (found->second.builtin)
            error(name.where, "class " + quoted(name.text) + " is a built-in class");
        else
            error(name.where,
                  "class " + quoted(name.text) + " is declared twice (first at " +
                      position_text(file_.classes[found->second.definition].name.where) + ")");
    }
}

// The user classes that `e` refers to (as an alternative or a
// restriction inside one), as indexes in file_.classes.
inline void checker::collect_class_references(const expr& e, std::vector<std::size_t>& into) const
{
    // A class is referred to in two ways: as an alternative of its own (class_ref) or as the
    // restriction of a variable. Built-in classes are left out because they cannot refer back.
    const std::string* name = nullptr;
    if (e.kind == expr_kind::class_ref)
        name = &e.name;
    else if (e.kind == expr_kind::variable && !e.class_name.empty())
        name = &e.class_name;
    if (name) {
        const auto found = classes_.find(*name);
        if (found != classes_.end() && !found->second.builtin)
            into.push_back(found->second.definition);
    }
    // References deep inside an alternative count as well. A class whose alternative is an
    // application with an argument restricted to that same class is thus reported as referring to
    // itself.
    for (const expr& child : e.children)
        collect_class_references(child, into);
}

// Works in three passes over the same indexes: resolve every alternative and note which classes it
// refers to, walk those references for cycles and integer classes, then hand the good definitions
// to the program. The walk cannot be merged with the first pass, since a class may refer to one
// that comes later.
inline void checker::check_classes()
{
    const std::size_t count = file_.classes.size();
    std::vector<ast::class_def> definitions(count);
    std::vector<std::vector<std::size_t>> references(count);
    std::vector<char> declared(count, 0); // the first definition of its name
    for (std::size_t i = 0; i < count; ++i) {
        const raw_class& raw = file_.classes[i];
        const auto found = classes_.find(raw.name.text);
        // A second definition of a name, or one that clashes with a built-in class, was reported
        // by declare_classes. It keeps its slot, so that the indexes still match file_.classes,
        // but stays undeclared and is passed over from here on.
        if (found->second.builtin || found->second.definition != i)
            continue;
        declared[i] = 1;
        definitions[i].name = raw.name.text;
        definitions[i].where = raw.name.where;
        for (const raw_node& alternative : raw.alternatives) {
            // resolve_match wants a map, but match_variable binds variables for patterns alone, so
            // this one stays empty for a class alternative.
            variable_map unused;
            definitions[i].alternatives.emplace_back();
            resolve_match(alternative, match_kind::alternative, true, unused,
                          definitions[i].alternatives.back());
            collect_class_references(definitions[i].alternatives.back(), references[i]);
        }
    }

    // Depth-first over the references, without recursion: a reference
    // to a class still on the path closes a cycle; a class is an
    // integer class when it is done and every alternative is an
    // integer or refers to an integer class.
    integer_class_.assign(count, 0);
    // A class is unseen until the walk reaches it, on_path while its references are being
    // followed, and done once its integer flag is settled.
    enum : char { unseen, on_path, done };
    std::vector<char> state(count, unseen);
    // Keeps a class that several references lead back to from being reported more than once.
    std::vector<char> reported(count, 0);
    std::vector<std::pair<std::size_t, std::size_t>> path; // class, next reference
    for (std::size_t start = 0; start < count; ++start) {
        if (!declared[start] || state[start] != unseen)
            continue;
        state[start] = on_path;
        path.emplace_back(start, 0);
        while (!path.empty()) {
            // Both names refer into the last element of `path`. Appending or removing an element
            // makes them invalid, so `next` is stepped before the append and `current` is copied
            // before the removal.
            auto& [current, next] = path.back();
            if (next < references[current].size()) {
                const std::size_t target = references[current][next++];
                // Meeting a class on the path closes a cycle, and the reference is then dropped
                // instead of followed, so the walk ends. Take a with alternatives 1 and b, and b
                // with 2 and a: from a the walk enters b, finds a on the path and reports a.
                if (state[target] == on_path && !reported[target]) {
                    reported[target] = 1;
                    error(file_.classes[target].name.where,
                          "class " + quoted(file_.classes[target].name.text) +
                              " refers to itself");
                } else if (state[target] == unseen) {
                    state[target] = on_path;
                    path.emplace_back(target, 0);
                }
                continue;
            }
            const std::size_t finished = current;
            path.pop_back();
            // By now each class referred to is done, except those that close a cycle, whose flag
            // is still 0. In the cycle of a and b above, b is finished first, sees 0 for a and is
            // no integer class; then a is none either.
            integer_class_[finished] = holds_integers(finished, definitions[finished]);
            state[finished] = done;
        }
    }

    // A broken definition is left out of the program, yet its name stays in classes_, so
    // restrictions to it are not reported as unknown classes. The move is fine here because
    // nothing reads the definitions afterwards.
    for (std::size_t i = 0; i < count; ++i)
        if (declared[i] && !file_.classes[i].broken)
            program_.classes.push_back(std::move(definitions[i]));
}

// Judges one class from its alternatives and from the flags of the classes they refer to, so
// check_classes has to finish those first.
inline bool checker::holds_integers(std::size_t index, const ast::class_def& definition) const
{
    if (file_.classes[index].broken)
        return true; // unknown: no further error for a restriction to it
    // With no alternatives the loop would find nothing against the class and call it an integer
    // class.
    if (definition.alternatives.empty())
        return false;
    for (const expr& alternative : definition.alternatives) {
        if (alternative.kind == expr_kind::integer)
            continue;
        if (alternative.kind == expr_kind::class_ref && is_integer_class(alternative.name))
            continue;
        if (alternative.kind == expr_kind::variable && !alternative.class_name.empty() &&
            is_integer_class(alternative.class_name))
            continue;
        return false;
    }
    return true;
}

// ---- applications and types

// Checks an application's arguments against its head's type, when that
// is known (a declared constant's type, or a fun type elsewhere), and
// gives the application's type. types[0] is the head's, then one per
// argument.
known_type checker::check_application(const expr& application, const known_type* types)
{
    const expr& head = application.children[0];
    // Without an exact type there is nothing to hold the arguments against: a variable head or an
    // untyped constant accepts any, and the result is unknown.
    if (!types[0].exact)
        return {};
    const ast::type& type = *types[0].exact;
    // A declared constant that is no function goes on with 0 parameters, so giving it an argument
    // is an error. For other heads, such as a bound variable, a type that is not fun ends the
    // check without one.
    if (!is_fun(type) && head.kind != expr_kind::constant)
        return {};
    const std::size_t parameters = is_fun(type) ? type.arguments.size() - 1 : 0;
    const std::size_t given = application.children.size() - 1;
    // A sequence variable may stand for any number of arguments, so the terms that are not
    // sequences are counted apart and give the least number the application can have.
    std::size_t singles = 0;
    for (std::size_t i = 1; i < application.children.size(); ++i)
        if (application.children[i].kind != expr_kind::sequence)
            ++singles;
    // With a sequence present the count can be refused just when the single terms alone are too
    // many: for two parameters, f(x, xs..., y, z) has 3 and is reported. Which parameter an
    // argument falls on is unknown, so no types are compared and the result is left unknown.
    if (singles != given) {
        if (singles > parameters)
            error(head.where, head_text(head) + " takes " + arguments_text(parameters) +
                                  ", given at least " + std::to_string(singles));
        return {};
    }
    // A wrong count is reported once. The arguments are not compared in that case, and the unknown
    // type returned keeps the surrounding term from adding errors of its own.
    if (given != parameters) {
        error(head.where, head_text(head) + " takes " + arguments_text(parameters) +
                              ", given " + std::to_string(given));
        return {};
    }
    // `types` starts with the head, the type's arguments with the first parameter: hence types[i +
    // 1] against arguments[i].
    for (std::size_t i = 0; i < given; ++i) {
        const known_type& argument = types[i + 1];
        const ast::type& expected = type.arguments[i];
        if (fits(argument, expected))
            continue;
        const std::string has = argument.exact ? "has type " + type_quote(*argument.exact)
                                               : std::string("has an integer type");
        error(application.children[i + 1].where, "argument " + std::to_string(i + 1) + " of " +
                                                     head_text(head) + " " + has +
                                                     ", expected " + type_quote(expected));
    }
    if (!is_fun(type))
        return {};
    // The last argument of a fun type is its result. The pointer leads into the head's own type,
    // so it lives as long as the declaration or the syntax tree that holds it.
    return {&type.arguments.back(), false};
}

// The term IR holds integers in the integer types (int, nat) and
// symbols in every other type.
inline void checker::check_literal(const raw_node& raw)
{
    // Just the bare names count: a type with arguments is no integer type, whatever its name. An
    // integer written without a type passes, since resolve_literal gives it int.
    const bool integer_type = raw.type.arguments.empty() && (raw.type.name == "int" || raw.type.name == "nat");
    if (raw.kind == raw_kind::integer && raw.typed && !integer_type)
        error(raw.type_where, "an integer constant needs an integer type (int or nat), not " +
                                  type_quote(raw.type));
    else if (raw.kind != raw_kind::integer && integer_type)
        error(raw.type_where, "a symbol constant cannot have the integer type " + type_quote(raw.type));
}

// A symbol of the type of named constants whose name the file declares
// (`#f:sym` beside `constant f`) is that constant: the term IR holds one
// object for both.
known_type checker::resolve_literal(const raw_node& raw, expr& out) const
{
    known_type type;
    if (raw.kind == raw_kind::integer) {
        out.kind = expr_kind::integer;
        out.integer = raw.value;
        type.exact = raw.typed ? &raw.type : &int_type();
    } else {
        out.name = raw.name;
        const ast::constant_decl* constant = nullptr;
        if (raw.type.arguments.empty() && raw.type.name == name_type)
            constant = find_constant(raw.name);
        if (constant) {
            out.kind = expr_kind::constant;
            // The type is the one the constant was declared with, not the `sym` written on the
            // symbol: with f declared as fun(int, int), `#f:sym` can be checked as a head like f
            // itself. For an untyped constant the type stays unknown.
            if (constant->typed)
                type.exact = &constant->declared;
            return type;
        }
        out.kind = expr_kind::symbol;
        type.exact = &raw.type;
    }
    // Reached by integers and plain symbols, and both branches have set an exact type. A symbol
    // that turned out to be a constant has returned before this.
    out.type_text = type.exact->text();
    return type;
}

// ---- patterns and class alternatives

inline void checker::bind_variable(const std::string& name, position where, bool sequence,
                                   const std::string& class_name, variable_map& variables)
{
    // The map keeps the first occurrence: its position, its kind and its class. For a later one
    // the record built here is dropped, and a class written there stays on that occurrence's own
    // node.
    pattern_variable variable;
    variable.where = where;
    variable.sequence = sequence;
    variable.class_name = class_name;
    const auto [found, inserted] = variables.try_emplace(name, std::move(variable));
    if (inserted)
        return;
    // A variable that occurs again matches a part equal to the first one's:
    // the comparison uses it.
    found->second.used = true;
    if (found->second.sequence != sequence)
        error(where, "variable " + quoted(name) + " occurs as a " +
                         (sequence ? "sequence variable" : "single term") +
                         " here and as a " + (sequence ? "single term" : "sequence variable") +
                         " at " + position_text(found->second.where));
}

// Reports and refuses a name that an enclosing abstraction of the pattern binds. It depends on
// pattern_binders_, which enter_pattern_binders and leave_pattern_binders keep in step with the
// nesting.
inline bool checker::names_pattern_binder(const raw_node& raw)
{
    if (pattern_binders_.count(raw.name) == 0)
        return false;
    error(raw.where, "a pattern cannot use the variables that its abstraction binds");
    return true;
}

// `top`: the whole of a class alternative, where a class name is a
// reference to that class. Gives the term's type as far as it is known.
inline known_type checker::resolve_match(const raw_node& raw, match_kind kind, bool top,
                                         variable_map& variables, expr& out)
{
    out.where = raw.where;
    // Each kind fills in its own part of `out`. An unknown type, {}, is a normal answer that
    // switches off the checks depending on it.
    switch (raw.kind) {
    case raw_kind::integer:
    case raw_kind::symbol:
        check_literal(raw);
        return resolve_literal(raw, out);
    case raw_kind::name:
    case raw_kind::annotated:
    case raw_kind::sequence:
        return match_variable(raw, kind, top, variables, out);
    case raw_kind::application:
        return match_application(raw, kind, variables, out);
    case raw_kind::abstraction:
        match_abstraction(raw, kind, variables, out);
        return {};
    case raw_kind::builder:
        match_builder(raw, out);
        return {};
    }
    return {};
}

// Resolves the head and the arguments in order and collects their types for finish_application.
// The types lie on types_, one stack shared by all levels of nesting, which spares an allocation
// for each application.
inline known_type checker::match_application(const raw_node& raw, match_kind kind,
                                             variable_map& variables, expr& out)
{
    out.kind = expr_kind::application;
    out.children.resize(raw.children.size());
    // An index, not a pointer: nested applications grow types_ above this part and may move its
    // storage.
    const std::size_t base = types_.size();
    types_.resize(base + raw.children.size());
    for (std::size_t i = 0; i < raw.children.size(); ++i) {
        // The type is held in a local until the nested call is over, and the slot is looked up
        // after it, for the same reason.
        const known_type type =
            resolve_match(raw.children[i], kind, false, variables, out.children[i]);
        types_[base + i] = type;
    }
    // Comes after the loop because a variable head has to be in `variables` before
    // check_variable_head can find and mark it.
    if (!out.children.empty())
        check_variable_head(out.children[0], kind, variables);
    // Variables of a class alternative are not kept, so there is nothing to give types to and null
    // is passed.
    return finish_application(out, base, kind == match_kind::pattern ? &variables : nullptr);
}

// Checks the application whose types are types_[base...], gives its
// type and drops them; in a pattern, types the variables it binds.
known_type checker::finish_application(const expr& application, std::size_t base,
                                       variable_map* variables)
{
    // The address into types_ holds during the call, since check_application does not touch the
    // stack.
    const known_type type = check_application(application, &types_[base]);
    if (variables)
        type_pattern_variables(application, types_[base], *variables);
    // Takes the stack back to where the caller found it. Each application that reserves a part
    // must end here, or the parts of the outer levels would no longer be on top.
    types_.resize(base);
    return type;
}

// The binders count while the body is resolved and are removed right after, so the same name
// beside the abstraction is an ordinary variable. Variables in the body join the map of the whole
// pattern.
inline void checker::match_abstraction(const raw_node& raw, match_kind kind,
                                       variable_map& variables, expr& out)
{
    out.kind = expr_kind::abstraction;
    enter_pattern_binders(raw, out);
    out.children.resize(1);
    resolve_match(raw.children[0], kind, false, variables, out.children[0]);
    leave_pattern_binders(raw);
}

// Its arguments are not resolved: the builder is refused as a whole, and errors about its parts
// would add nothing.
void checker::match_builder(const raw_node& raw, expr& out)
{
    out.kind = expr_kind::builder;
    out.name = raw.name;
    error(raw.where, "a builder cannot occur in a pattern");
}

// Decides what a name in a pattern means, in this order: a variable of an enclosing abstraction
// (refused), a declared constant, a class at the top of a class alternative, and otherwise a
// variable to bind.
known_type checker::match_variable(const raw_node& raw, match_kind kind, bool top,
                                   variable_map& variables, expr& out)
{
    known_type type;
    out.name = raw.name;
    out.kind = raw.kind == raw_kind::sequence ? expr_kind::sequence : expr_kind::variable;
    if (raw.kind == raw_kind::annotated) {
        // A class is a bare name, so a type with arguments cannot be one. After the error the
        // variable is still bound, without a class, so that its uses in the template are not
        // reported too.
        if (raw.type.arguments.empty() && is_class(raw.type.name))
            out.class_name = raw.type.name;
        else
            error(raw.type_where, "unknown class `" + type_quote(raw.type) + "`");
    }
    if (names_pattern_binder(raw))
        return type;
    // `xs...` does not look at the constants: a sequence is a variable even when a constant has
    // its name.
    if (raw.kind != raw_kind::sequence) {
        if (const ast::constant_decl* constant = find_constant(raw.name)) {
            if (raw.kind == raw_kind::annotated) {
                error(raw.where, "constant " + quoted(raw.name) +
                                     " cannot be restricted to a class: only a variable can");
                return type;
            }
            out.kind = expr_kind::constant;
            if (constant->typed)
                type.exact = &constant->declared;
            return type;
        }
    }
    // Inside an application the same name is a plain variable; there a class has to be written as
    // a restriction. A constant of that name has been taken above, so it wins over the class.
    if (raw.kind == raw_kind::name && kind == match_kind::alternative && top &&
        is_class(raw.name)) {
        out.kind = expr_kind::class_ref;
        return type;
    }
    if (kind == match_kind::pattern)
        bind_variable(raw.name, raw.where, raw.kind == raw_kind::sequence, out.class_name,
                      variables);
    return type;
}

// Counts the abstractions that bind a name instead of setting a flag: when two nested ones bind x,
// leaving the inner one must leave x refused in the rest of the outer body.
void checker::enter_pattern_binders(const raw_node& raw, expr& out)
{
    for (const raw_binder& binder : raw.binders) {
        out.binders.push_back({binder.name, binder.type.text(), binder.where});
        ++pattern_binders_[binder.name];
    }
}

void checker::leave_pattern_binders(const raw_node& raw)
{
    for (const raw_binder& binder : raw.binders)
        if (--pattern_binders_[binder.name] == 0)
            pattern_binders_.erase(binder.name);
}

// A variable bound as argument i of a head of type fun(A1..An, R), with n
// arguments and no sequence among them, is of type Ai.
void checker::type_pattern_variables(const expr& application, const known_type& head_type,
                                     variable_map& variables)
{
    if (!head_type.exact || !is_fun(*head_type.exact))
        return;
    const ast::type& type = *head_type.exact;
    // The children include the head and the type's arguments include the result, so equal sizes
    // mean that the argument count is right. With fun(int, sym, sym) and f(x, y), 3 meets 3, x
    // gets int and y gets sym.
    if (application.children.size() != type.arguments.size())
        return;
    for (std::size_t i = 1; i < application.children.size(); ++i)
        if (application.children[i].kind == expr_kind::sequence)
            return;
    for (std::size_t i = 1; i < application.children.size(); ++i) {
        const expr& argument = application.children[i];
        if (argument.kind != expr_kind::variable)
            continue;
        const auto found = variables.find(argument.name);
        // Just the occurrence that bound the variable gives it its type. Without the comparison of
        // positions, a repeated variable would end up with the type of its last place.
        if (found != variables.end() && found->second.where.line == argument.where.line &&
            found->second.where.column == argument.where.column)
            found->second.type.exact = &type.arguments[i - 1];
    }
}

// Finds the nearest declared constant that close_enough accepts, or null. Each lookup scans all
// constants, so the answer is remembered for the name, null included. That is sound because no
// constant is added once terms are being checked.
const ast::constant_decl* checker::close_constant(const std::string& name) const
{
    const auto known = close_constants_.find(name);
    if (known != close_constants_.end())
        return known->second;
    const ast::constant_decl* best = nullptr;
    std::size_t best_distance = 3;
    for (const ast::constant_decl& constant : program_.constants) {
        const std::size_t distance = near_distance(name, constant.name);
        // The strict comparison lets the first declared constant win a tie.
        if (distance < best_distance && close_enough(distance, name, constant.name)) {
            best = &constant;
            best_distance = distance;
        }
    }
    close_constants_.emplace(name, best);
    return best;
}

// A name that is no declared constant is a variable, also as a head, where
// it matches any head. One that is spelt nearly like a declared constant is
// more likely that constant misspelt: said once for each variable (at each
// use in a class alternative, whose variables are not kept).
void checker::check_variable_head(const expr& head, match_kind kind, variable_map& variables)
{
    // A leading underscore marks a name as deliberate, here as in warn_unused.
    if (head.kind != expr_kind::variable || head.name.empty() || head.name[0] == '_')
        return;
    pattern_variable* variable = nullptr;
    if (kind == match_kind::pattern) {
        const auto found = variables.find(head.name);
        if (found == variables.end() || found->second.misspelt)
            return;
        variable = &found->second;
    }
    const ast::constant_decl* constant = close_constant(head.name);
    if (constant == nullptr)
        return;
    warning(head.where, quoted(head.name) + " is not a declared constant (did you mean " +
                            quoted(constant->name) + "?)");
    // Keeps warn_unused from repeating the message for this variable, and this method from warning
    // at its next use as a head.
    if (variable)
        variable->misspelt = true;
}

// ---- templates

inline const raw_binder* checker::find_binder(const template_scope& scope, const std::string& name)
{
    const auto found = scope.binders.find(name);
    // The last entry is the innermost abstraction that binds the name. Leaving an abstraction pops
    // entries but keeps the map's key, so an empty list also means unbound.
    return found == scope.binders.end() || found->second.empty() ? nullptr
                                                                 : found->second.back();
}

// Looks a variable up without counting that as a use, for checks that merely ask about it.
// use_variable is the one for a real occurrence in a template, and warn_unused relies on the
// difference.
inline const pattern_variable* checker::find_variable(const template_scope& scope,
                                                      const std::string& name)
{
    const auto found = scope.variables.find(name);
    return found == scope.variables.end() ? nullptr : &found->second;
}

inline const pattern_variable* checker::use_variable(template_scope& scope, const std::string& name)
{
    const auto found = scope.variables.find(name);
    if (found == scope.variables.end())
        return nullptr;
    found->second.used = true;
    return &found->second;
}

// Gives the term's type as far as it is known.
inline known_type checker::resolve_template(const raw_node& raw, template_scope& scope, expr& out)
{
    // The counterpart of resolve_match for templates and for the terms of conditions: names are
    // looked up in `scope` and have to be known there, where a pattern would bind them.
    out.where = raw.where;
    switch (raw.kind) {
    case raw_kind::integer:
    case raw_kind::symbol:
        check_literal(raw);
        return resolve_literal(raw, out);
    case raw_kind::name:
        return resolve_template_name(raw, scope, out);
    case raw_kind::annotated:
        return resolve_fresh(raw, scope, out);
    case raw_kind::sequence:
        resolve_template_sequence(raw, scope, out);
        return {};
    case raw_kind::application:
        return template_application(raw, scope, out);
    case raw_kind::abstraction:
        template_abstraction(raw, scope, out);
        return {};
    case raw_kind::builder:
        return template_builder(raw, scope, out);
    }
    return {};
}

inline known_type checker::template_application(const raw_node& raw, template_scope& scope,
                                                expr& out)
{
    out.kind = expr_kind::application;
    out.children.resize(raw.children.size());
    const std::size_t base = types_.size();
    types_.resize(base + raw.children.size());
    for (std::size_t i = 0; i < raw.children.size(); ++i) {
        const known_type type = resolve_template(raw.children[i], scope, out.children[i]);
        types_[base + i] = type;
    }
    // Null for the variables: a template binds none, so it has none to give types to.
    return finish_application(out, base, nullptr);
}

inline void checker::template_abstraction(const raw_node& raw, template_scope& scope, expr& out)
{
    out.kind = expr_kind::abstraction;
    enter_template_binders(raw, scope, out);
    out.children.resize(1);
    resolve_template(raw.children[0], scope, out.children[0]);
    leave_template_binders(raw, scope);
}

inline known_type checker::template_builder(const raw_node& raw, template_scope& scope, expr& out)
{
    out.kind = expr_kind::builder;
    out.name = raw.name;
    out.children.resize(raw.children.size());
    // The types of the arguments are dropped. check_builder goes by the resolved nodes themselves.
    for (std::size_t i = 0; i < raw.children.size(); ++i)
        resolve_template(raw.children[i], scope, out.children[i]);
    return check_builder(out, scope);
}

void checker::enter_template_binders(const raw_node& raw, template_scope& scope, expr& out)
{
    for (const raw_binder& binder : raw.binders) {
        out.binders.push_back({binder.name, binder.type.text(), binder.where});
        // Pushed on a list for each name, so an inner abstraction hides an outer one that binds
        // the same name until leave_template_binders pops it. The entry points into the raw tree,
        // whose binder holds the type.
        scope.binders[binder.name].push_back(&binder);
    }
}

void checker::leave_template_binders(const raw_node& raw, template_scope& scope)
{
    for (const raw_binder& binder : raw.binders)
        scope.binders[binder.name].pop_back();
}

known_type checker::resolve_template_name(const raw_node& raw, template_scope& scope, expr& out)
{
    known_type type;
    out.name = raw.name;
    // The order of the lookups is the rule for which meaning wins: the innermost abstraction, then
    // a constant, then a pattern variable, then a fresh variable. A binder can thus hide a
    // constant.
    if (const raw_binder* binder = find_binder(scope, raw.name)) {
        out.kind = expr_kind::bound;
        type.exact = &binder->type;
        return type;
    }
    if (const ast::constant_decl* constant = find_constant(raw.name)) {
        out.kind = expr_kind::constant;
        if (constant->typed)
            type.exact = &constant->declared;
        return type;
    }
    out.kind = expr_kind::variable;
    // A sequence variable used without its dots counts as used and ends here, so the one slip
    // gives one error.
    if (const pattern_variable* variable = use_variable(scope, raw.name)) {
        if (variable->sequence)
            error(raw.where, quoted(raw.name) + " is a sequence variable: write " +
                                 quoted(raw.name + "..."));
        type = variable->type;
        return type;
    }
    // A fresh variable is known from its annotated occurrence on, in the order the term is walked:
    // in g(x : int, x) the second x is the same fresh variable, while a bare x ahead of the
    // annotated one is an unknown name.
    const auto fresh = scope.fresh.find(raw.name);
    if (fresh != scope.fresh.end()) {
        out.kind = expr_kind::fresh;
        out.type_text = fresh->second.type->text();
        type.exact = fresh->second.type;
        return type;
    }
    std::string message =
        quoted(raw.name) + " is neither a declared constant nor a variable bound by the pattern";
    if (const ast::constant_decl* constant = close_constant(raw.name))
        message += " (did you mean " + quoted(constant->name) + "?)";
    error(raw.where, std::move(message));
    return type;
}

known_type checker::resolve_fresh(const raw_node& raw, template_scope& scope, expr& out)
{
    out.name = raw.name;
    out.kind = expr_kind::fresh;
    out.type_text = raw.type.text();
    const known_type type{&raw.type, false};
    // find_variable is enough: a clash of names is no use of the pattern's variable.
    if (find_binder(scope, raw.name) || find_constant(raw.name) ||
        find_variable(scope, raw.name)) {
        error(raw.where, quoted(raw.name) + " already names a constant or a variable: a "
                                            "fresh variable needs a name of its own");
        return type;
    }
    // Writing the annotation again is allowed as long as the type is the same; all such
    // occurrences mean one fresh variable. On a difference the first type stays recorded.
    const auto [found, inserted] =
        scope.fresh.try_emplace(raw.name, fresh_variable{&raw.type, raw.where});
    if (!inserted && !same_type(*found->second.type, raw.type))
        error(raw.type_where, "fresh variable " + quoted(raw.name) + " was given type " +
                                  type_quote(*found->second.type) + " at " +
                                  position_text(found->second.where));
    return type;
}

void checker::resolve_template_sequence(const raw_node& raw, template_scope& scope, expr& out)
{
    out.name = raw.name;
    out.kind = expr_kind::sequence;
    // Two messages are told apart here. A name that means something else, be it a binder, a
    // constant, a single term or a fresh variable, falls through to the last error; one that means
    // nothing is reported as unknown.
    if (!find_binder(scope, raw.name) && !find_constant(raw.name)) {
        if (const pattern_variable* variable = use_variable(scope, raw.name)) {
            if (variable->sequence)
                return;
        } else if (scope.fresh.count(raw.name) == 0) {
            error(raw.where,
                  quoted(raw.name) +
                      " is neither a declared constant nor a variable bound by the pattern");
            return;
        }
    }
    error(raw.where, quoted(raw.name) + " is not a sequence variable");
}

// Whether a built-in builder's argument is an integer constant: an
// integer, a built-in builder's result or a pattern variable restricted
// to an integer class. Names that were reported already pass.
inline bool checker::integer_argument(const expr& argument, const template_scope& scope) const
{
    switch (argument.kind) {
    case expr_kind::integer:
        return true;
    case expr_kind::builder:
        return find_builtin_builder(argument.name) != nullptr;
    case expr_kind::variable: {
        const pattern_variable* variable = find_variable(scope, argument.name);
        // The restriction is read from the variable's record in the scope, since the node in the
        // template carries no class. A missing record or a sequence variable has had its error in
        // resolve_template_name and is let through.
        return !variable || variable->sequence ||
               (!variable->class_name.empty() && is_integer_class(variable->class_name));
    }
    default:
        return false;
    }
}

inline const ast::builtin_builder* checker::find_builtin_builder(const std::string& name)
{
    for (const ast::builtin_builder& builder : ast::builtin_builders)
        if (name == builder.name)
            return &builder;
    return nullptr;
}

// A builder call whose arguments are resolved: the builder's name, a
// built-in one's arity and integer arguments.
known_type checker::check_builder(const expr& call, const template_scope& scope)
{
    known_type type;
    const std::string shown = "@" + printable(call.name, max_name_bytes);
    // @apply(F, A1..An) takes any terms: F's binders are counted when it runs.
    if (call.name == "apply") {
        if (call.children.empty())
            error(call.where, "@apply takes an abstraction and its arguments, given none");
        return type;
    }
    if (const ast::builtin_builder* builtin = find_builtin_builder(call.name)) {
        // Set before the checks, so a faulty call still counts as an integer for the terms around
        // it. Which integer type it is stays open, and `exact` stays null.
        type.some_integer = true;
        if (call.children.size() != builtin->arity) {
            error(call.where, shown + " takes " + arguments_text(builtin->arity) + ", given " +
                                  std::to_string(call.children.size()));
            return type;
        }
        for (const expr& argument : call.children) {
            if (integer_argument(argument, scope))
                continue;
            if (argument.kind == expr_kind::variable) {
                const std::string name = printable(argument.name, max_name_bytes);
                error(argument.where, shown + " needs integer constants: restrict `" + name +
                                          "` to an integer class (" + name + " : integer)");
            } else {
                error(argument.where, shown + " needs integer constants");
            }
        }
        return type;
    }
    // For a user builder just the name can be checked here: neither its arity nor its result type
    // is known, so the type returned is unknown.
    if (user_builders_.count(call.name) == 0)
        error(call.where, "unknown builder `" + shown + "`");
    return type;
}

// ---- rules

inline bool checker::has_each_shape(const ast::rule_case& c)
{
    // An example that passes is f(xs..., g(x), zs...) => f(xs..., h(x), zs...): one constant head
    // on both sides, three arguments each, and the outer sequences under the same names in the
    // same places. The middle argument must be no sequence in the pattern.
    const expr& pattern = c.pattern;
    const expr& replacement = c.replacement;
    if (pattern.kind != expr_kind::application || replacement.kind != expr_kind::application ||
        pattern.children.size() != 4 || replacement.children.size() != 4)
        return false;
    const expr& head = pattern.children[0];
    if (head.kind != expr_kind::constant || replacement.children[0].kind != head.kind ||
        replacement.children[0].name != head.name)
        return false;
    const expr& before = pattern.children[1];
    const expr& after = pattern.children[3];
    return before.kind == expr_kind::sequence && after.kind == expr_kind::sequence &&
           pattern.children[2].kind != expr_kind::sequence &&
           replacement.children[1].kind == expr_kind::sequence &&
           replacement.children[1].name == before.name &&
           replacement.children[3].kind == expr_kind::sequence &&
           replacement.children[3].name == after.name;
}

// `each` rules: T may use the variables of P only, not the sequence
// variables around it (which the rewrite keeps as they are).
void checker::check_each_replacement(const ast::rule_case& c)
{
    std::unordered_set<std::string> inner;
    // Reads the arguments by fixed places, so the case must have passed has_each_shape. The first
    // walk gathers the variables of the middle argument alone.
    std::vector<const expr*> work{&c.pattern.children[2]};
    while (!work.empty()) {
        const expr* e = work.back();
        work.pop_back();
        if (e->kind == expr_kind::variable || e->kind == expr_kind::sequence)
            inner.insert(e->name);
        for (const expr& child : e->children)
            work.push_back(&child);
    }
    std::unordered_set<std::string> outer;
    // An outer sequence variable that also occurs in the middle argument may be used in the
    // replacement, so it is not put on the forbidden list.
    for (const expr* around : {&c.pattern.children[1], &c.pattern.children[3]})
        if (inner.count(around->name) == 0)
            outer.insert(around->name);
    // The list is empty again after the first walk and is reused. For f(xs..., g(x), zs...) =>
    // f(xs..., h(xs...), zs...) this walk finds xs inside h and reports it.
    work.push_back(&c.replacement.children[2]);
    while (!work.empty()) {
        const expr* e = work.back();
        work.pop_back();
        if (e->kind == expr_kind::sequence && outer.count(e->name) != 0)
            error(e->where, "an `each` rule's replacement may use only the variables of the "
                            "argument pattern it replaces: " +
                                variable_text(e->name, true) + " is not one of them");
        for (const expr& child : e->children)
            work.push_back(&child);
    }
}

// A rule rewrites a term into one of the same type: where both are known,
// the template's type is the pattern's.
void checker::check_result_type(const known_type& pattern, const known_type& replacement,
                                const expr& where)
{
    if (agree(pattern, replacement))
        return;
    error(where.where,
          "the template " + type_words(replacement) + " where the pattern " + type_words(pattern));
}

// The sides of `==` and `!=`, and the pattern and the term of `:=`, are of
// one type where both types are known.
void checker::check_condition_types(const ast::condition& c, const known_type& left,
                                    const known_type& right)
{
    // Comparisons are skipped because check_case tests their sides itself, by integer_argument.
    if (c.kind == ast::condition_kind::compare || agree(left, right))
        return;
    if (c.kind == ast::condition_kind::match)
        error(c.right.where,
              "the term of `:=` " + type_words(right) + " where its pattern " + type_words(left));
    else
        error(c.right.where, std::string("the right side of `") +
                                 (c.kind == ast::condition_kind::equal ? "==" : "!=") + "` " +
                                 type_words(right) + " where the left side " + type_words(left));
}

// The case's variables that nothing uses: a slip, unless the name says that
// it is meant (`_x`). One spelt nearly like a declared constant is more
// likely that constant misspelt.
void checker::warn_unused(const variable_map& variables)
{
    for (const auto& [name, variable] : variables) {
        if (variable.used || variable.misspelt || name.empty() || name[0] == '_')
            continue;
        // No constant is suggested for a sequence variable: with its dots the name would not have
        // been read as a constant anyway.
        const ast::constant_decl* constant = variable.sequence ? nullptr : close_constant(name);
        if (constant)
            warning(variable.where, quoted(name) + " is not a declared constant (did you mean " +
                                        quoted(constant->name) + "?)");
        else
            warning(variable.where, "variable " + variable_text(name, variable.sequence) +
                                        " is never used (name it " +
                                        variable_text("_" + name, variable.sequence) +
                                        " if that is meant)");
    }
}

inline ast::rule_case checker::check_case(const raw_case& raw)
{
    ast::rule_case out;
    out.where = raw.where;
    out.source_text = raw.source_text;
    // After this error the pattern is resolved all the same, so that its variables are bound and
    // the template gives no string of follow-on errors.
    if (raw.pattern.kind != raw_kind::application)
        error(raw.where, "a rule's pattern must be an application");
    variable_map variables;
    // The count of binders is shared by the whole checker, so each pattern begins with none.
    pattern_binders_.clear();
    const known_type pattern_type =
        resolve_match(raw.pattern, match_kind::pattern, false, variables, out.pattern);
    // Conditions in order: each sees the pattern's variables and those that
    // the matches before it bound; the template sees them all.
    for (const raw_condition& rc : raw.conditions) {
        ast::condition& c = out.conditions.emplace_back();
        c.kind = rc.kind;
        c.where = rc.where;
        c.comparison = rc.comparison;
        // Each side of a condition gets a scope with no binders and no fresh variables, so a fresh
        // variable introduced in a condition is not known to the template.
        template_scope right_scope{variables, {}, {}};
        if (rc.kind == ast::condition_kind::match) {
            // The term comes before the pattern: it may use what is bound so far, but not the
            // variables that this very match is about to bind. In `g(y) := y`, with y bound
            // nowhere earlier, the right side is an error.
            const known_type right = resolve_template(rc.right, right_scope, c.right);
            pattern_binders_.clear();
            // Of the kinds a term can have, this refuses a sequence and a builder. A bare name is
            // accepted here, though not as the pattern of a rule.
            if (rc.left.kind != raw_kind::application && rc.left.kind != raw_kind::name &&
                rc.left.kind != raw_kind::annotated && rc.left.kind != raw_kind::integer &&
                rc.left.kind != raw_kind::symbol && rc.left.kind != raw_kind::abstraction)
                error(rc.left.where, "the left side of `:=` must be a pattern");
            // Binds into the case's own map, which is how later conditions and the template see
            // the variables. A name that is bound already counts as a repeat, and lowering turns
            // it into a test for equality.
            const known_type left =
                resolve_match(rc.left, match_kind::pattern, false, variables, c.left);
            check_condition_types(c, left, right);
            continue;
        }
        template_scope left_scope{variables, {}, {}};
        const known_type left = resolve_template(rc.left, left_scope, c.left);
        const known_type right = resolve_template(rc.right, right_scope, c.right);
        check_condition_types(c, left, right);
        if (rc.kind == ast::condition_kind::compare) {
            const std::string shown = "@" + rc.comparison;
            for (const expr* side : {&c.left, &c.right})
                if (!integer_argument(*side, left_scope)) {
                    // An application that fails the test gets no message, unlike an argument in
                    // check_builder; a variable is told how to be restricted, and other terms are
                    // refused outright.
                    if (side->kind == expr_kind::variable) {
                        const std::string name = printable(side->name, max_name_bytes);
                        error(side->where, shown + " compares integer constants: restrict `" +
                                               name + "` to an integer class (" + name +
                                               " : integer)");
                    } else if (side->kind != expr_kind::application) {
                        error(side->where, shown + " compares integer constants");
                    }
                }
        }
    }
    template_scope scope{variables, {}, {}};
    const known_type replacement_type = resolve_template(raw.replacement, scope, out.replacement);
    check_result_type(pattern_type, replacement_type, out.replacement);
    // Has to come last: conditions and the template both count as uses.
    warn_unused(variables);
    return out;
}

inline void checker::check_rules()
{
    std::unordered_map<std::string, position> rule_names;
    std::unordered_set<std::string> set_names;
    // Keeps the error about the limit to one for the whole file.
    bool too_many_sets = false;
    for (const raw_rule& raw : file_.rules) {
        ast::rule rule;
        rule.name = raw.name.text;
        rule.where = raw.name.where;
        rule.each = raw.each;
        const auto [found, inserted] = rule_names.try_emplace(raw.name.text, raw.name.where);
        if (!inserted)
            error(raw.name.where, "duplicate rule name " + quoted(raw.name.text) +
                                      " (first at " + position_text(found->second) + ")");
        std::unordered_set<std::string> own_sets;
        for (const raw_name& set : raw.sets) {
            if (!own_sets.insert(set.text).second)
                continue;
            // A set goes into the rule's own list even when the program's list is full, so the
            // rule still records what was written.
            rule.sets.push_back(set.text);
            if (set_names.count(set.text) != 0)
                continue;
            // The place of a set in this list is the bit that lower.cpp gives it: the third set
            // has index 2 and mask 4. The limit and the order of first appearance are therefore
            // part of the contract with lowering.
            if (program_.rule_sets.size() == max_rule_sets) {
                if (!too_many_sets)
                    error(set.where,
                          "more than " + std::to_string(max_rule_sets) + " rule sets");
                too_many_sets = true;
                continue;
            }
            set_names.insert(set.text);
            program_.rule_sets.push_back(set.text);
        }
        for (const raw_case& c : raw.cases) {
            rule.cases.push_back(check_case(c));
            // The rule is appended after its cases are done, so the present size is the index it
            // will have. A case counts for its own rule until lowering moves that to the rule that
            // gives the template.
            rule.cases.back().counts_as = static_cast<int32_t>(program_.rules.size());
            if (raw.each && !c.conditions.empty())
                error(c.conditions.front().where, "an `each` rule takes no conditions");
        }
        // The number of cases is tested first, so cases[0] is read with exactly one case there.
        // check_each_replacement runs just when the shape is right, which is what it requires.
        if (raw.each && (rule.cases.size() != 1 || !has_each_shape(rule.cases[0])))
            error(raw.name.where,
                  "an `each` rule must read f(xs..., P, zs...) => f(xs..., T, zs...)");
        else if (raw.each)
            check_each_replacement(rule.cases[0]);
        // Appended even when errors were found, so that indexes and counts_as stay in step with
        // the rules of the file.
        program_.rules.push_back(std::move(rule));
    }
    // Marks where the written rules end. Lowering reads the rules below this number and appends
    // its own behind them.
    program_.written_rules = static_cast<uint32_t>(program_.rules.size());
}

} // namespace xfc::front
