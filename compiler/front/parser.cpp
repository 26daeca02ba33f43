// parser.cpp - tokens in, the statements of a rule file out (syntax.h); a
// syntax error is recorded, its statement dropped, and parsing goes on at
// the next keyword.
#include "parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xfc::front
{

namespace
{

// Recursive descent over the token array, filling raw trees without resolving any name in them.
// The run loop picks a statement parser by keyword, and the statement parsers call the shared
// term, type and condition parsers, which write into nodes their callers own. All of them share
// the cursor index_, the nesting count depth_, and place_, which must be set before a term is
// parsed because it decides how an annotation after a name is read. A failure at any depth throws
// this struct; run alone turns it into a located error and resumes at a keyword, while the
// constant and class parsers catch it only to keep what was declared, then rethrow.
struct syntax_error {
    position where;
    std::string message;
};

} // namespace

// The private members are inline: only this file calls them, and the small
// steps of the descent fold into one frame a level of nesting.

parser::parser(std::string_view source, const std::vector<token>& tokens,
               std::vector<located_error>& errors)
    : source_(source), tokens_(tokens), errors_(errors)
{
}

void parser::run(raw_file& file)
{
    while (peek().kind != token_kind::end) {
        // A throw skips the leave() calls of the levels it unwinds, so the count is reset here
        // rather than trusted from the statement before.
        depth_ = 0;
        try {
            switch (peek().kind) {
            case token_kind::keyword_constant:
                parse_constant(file);
                break;
            case token_kind::keyword_class:
                parse_class(file);
                break;
            case token_kind::keyword_rule:
                parse_rule(file);
                break;
            default:
                fail("`constant`, `class` or `rule`");
            }
        } catch (const syntax_error& error) {
            errors_.push_back({error.where, error.message});
            // The loop makes progress after every error: a statement parser has already taken its
            // keyword, and the default case fails on a token that is no keyword, which is skipped
            // here. A keyword that caused the error is kept, since it may begin the next
            // statement.
            while (peek().kind != token_kind::end && !is_keyword(peek().kind))
                ++index_;
        }
    }
}

inline const token& parser::peek() const
{
    // There is no bounds check: the token list must finish with an end token, and take() never
    // steps past it.
    return tokens_[index_];
}

inline bool parser::at(token_kind kind) const
{
    return peek().kind == kind;
}

inline bool parser::at_statement_end() const
{
    return at(token_kind::end) || is_keyword(peek().kind);
}

inline const token& parser::take()
{
    // The reference points into tokens_, so it stays valid while later calls move the cursor;
    // parse_leaf relies on this.
    const token& t = tokens_[index_];
    if (t.kind != token_kind::end)
        ++index_;
    return t;
}

// Does not return: every path throws, so callers go on as if the expected token were there.
void parser::fail(const char* expected) const
{
    const token& t = peek();
    // A bad token that carries its own message is reported with that, as it says more than what
    // the grammar expected here.
    if (t.kind == token_kind::bad && !t.message.empty())
        throw syntax_error{t.where, t.message};
    std::string found = "end of file";
    if (t.kind != token_kind::end)
        found =
            "`" + printable(source_.substr(t.begin, t.end - t.begin), max_quoted_token) + "`";
    throw syntax_error{t.where, std::string("expected ") + expected + ", found " + found};
}

inline const token& parser::expect(token_kind kind, const char* expected)
{
    if (!at(kind))
        fail(expected);
    return take();
}

inline raw_name parser::expect_name(const char* expected)
{
    const token& t = expect(token_kind::name, expected);
    return {t.text, t.where};
}

// The parser and the checker recurse once or twice per level of
// nesting: the functions on that path keep their frames small and leave
// messages to the functions that report them.
inline void parser::enter(position where)
{
    // The count goes up before the test, so exactly max_nesting levels are accepted. The limit
    // bounds the recursion, and so the stack, on deeply nested input.
    if (++depth_ > max_nesting)
        too_deep(where);
}

void parser::too_deep(position where)
{
    throw syntax_error{where, "nesting deeper than " + std::to_string(max_nesting) + " levels"};
}

inline void parser::leave()
{
    --depth_;
}

// The text of tokens [first, last) as written, each gap between two of
// them (white space, comments) one space.
inline std::string parser::folded_text(std::size_t first, std::size_t last) const
{
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        // The test on first keeps the token before the range out of it. For example `f( X,   Y )`
        // becomes `f( X, Y )`: gaps shrink to one space, and tokens that touch stay together.
        if (i > first && tokens_[i].begin > tokens_[i - 1].end)
            text += ' ';
        text.append(source_.substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin));
    }
    return text;
}

inline void parser::parse_constant(raw_file& file)
{
    take();
    raw_constant constant;
    try {
        for (;;) {
            // One declaration holds all the names of the list, and they share the type after the
            // colon. A comma must be followed by another name.
            constant.names.push_back(expect_name("a constant name"));
            if (!at(token_kind::comma))
                break;
            take();
        }
        if (at(token_kind::colon)) {
            take();
            parse_type(constant.type, "a type");
            constant.typed = true;
            if (!at_statement_end())
                fail("a new statement");
        } else if (!at_statement_end()) {
            fail("`,`, `:` or a new statement");
        }
    } catch (const syntax_error&) {
        // The names read stay declared (untyped), so that the rules
        // using them do not report them again.
        constant.typed = false;
        if (!constant.names.empty())
            file.constants.push_back(std::move(constant));
        throw;
    }
    file.constants.push_back(std::move(constant));
}

inline void parser::parse_class(raw_file& file)
{
    take();
    raw_class definition;
    // Read outside the try block: without a name there is nothing to keep, and the error goes
    // straight to run.
    definition.name = expect_name("a class name");
    try {
        expect(token_kind::equals, "`=`");
        place_ = term_place::pattern;
        for (;;) {
            definition.alternatives.emplace_back();
            parse_term(definition.alternatives.back(), false);
            if (!at(token_kind::bar))
                break;
            take();
        }
        if (!at_statement_end())
            fail("`|` or a new statement");
    } catch (const syntax_error&) {
        // The class stays known by name, so that restrictions to it are
        // not reported as unknown.
        definition.broken = true;
        definition.alternatives.clear();
        file.classes.push_back(std::move(definition));
        throw;
    }
    file.classes.push_back(std::move(definition));
}

inline void parser::parse_rule(raw_file& file)
{
    take();
    raw_rule rule;
    // The rule stays local until the statement has ended properly, so an error in any case drops
    // the whole rule, including the cases already read.
    rule.name = expect_name("a rule name");
    if (at(token_kind::open_bracket)) {
        take();
        for (;;) {
            rule.sets.push_back(expect_name("a rule set name"));
            if (at(token_kind::comma)) {
                take();
                continue;
            }
            if (at(token_kind::close_bracket)) {
                take();
                break;
            }
            fail("`,` or `]`");
        }
    }
    // The word is special only in this position, before the colon; a rule or a set may itself be
    // called `each`, and the quoted form is not taken as the word.
    if (at(token_kind::name) && !peek().quoted && peek().text == "each") {
        take();
        rule.each = true;
    }
    expect(token_kind::colon, "`:`");
    for (;;) {
        raw_case c;
        const std::size_t first = index_;
        c.where = peek().where;
        // Set again for each case, because the replacement and the conditions of the previous case
        // leave it at replacement.
        place_ = term_place::pattern;
        parse_term(c.pattern, false);
        expect(token_kind::arrow, "`=>`");
        place_ = term_place::replacement;
        parse_term(c.replacement, false);
        if (at_word("if")) {
            take();
            for (;;) {
                parse_condition(c.conditions.emplace_back());
                if (!at_word("and"))
                    break;
                take();
            }
        }
        // The cursor is now just past the case, so the text covers pattern, arrow, replacement and
        // conditions, but not the `|` that follows.
        c.source_text = folded_text(first, index_);
        rule.cases.push_back(std::move(c));
        if (!at(token_kind::bar))
            break;
        take();
    }
    // After a condition the case could go on with `and`; without one it could still go on with
    // `if`. The message names whichever applies to the last case.
    if (!at_statement_end())
        fail(rule.cases.back().conditions.empty() ? "`|`, `if` or a new statement"
                                                  : "`and`, `|` or a new statement");
    file.rules.push_back(std::move(rule));
}

// `if` and `and` are words of the rule syntax only where a condition may
// begin or end; anywhere else they are names like any other.
inline bool parser::at_word(const char* word) const
{
    return at(token_kind::name) && !peek().quoted && peek().text == word;
}

// condition := term '==' term | term '!=' term | pattern ':=' term
//            | '@' COMPARISON '(' term ',' term ')'
inline void parser::parse_condition(raw_condition& c)
{
    c.where = peek().where;
    // Looks one token past the `@` without taking anything, so that any other builder falls
    // through to the general form below with the cursor still on the `@`.
    if (at(token_kind::at_sign) && index_ + 1 < tokens_.size() &&
        tokens_[index_ + 1].kind == token_kind::name && !tokens_[index_ + 1].quoted) {
        const std::string& name = tokens_[index_ + 1].text;
        for (const char* comparison : ast::comparisons) {
            if (name != comparison)
                continue;
            place_ = term_place::replacement;
            raw_node call;
            parse_term(call, false);
            // The call was parsed as a whole term, so a further argument list, as in `@NAME(A,
            // B)(C)`, gives an application and is refused here, as is any argument count but two.
            // The two children then become the sides of the condition.
            if (call.kind != raw_kind::builder || call.children.size() != 2)
                throw syntax_error{c.where, "@" + name + " compares two integers: @" + name +
                                                "(A, B)"};
            c.kind = ast::condition_kind::compare;
            c.comparison = name;
            c.left = std::move(call.children[0]);
            c.right = std::move(call.children[1]);
            return;
        }
    }
    // Remembered because the operator that tells a pattern from a built term comes only after the
    // left side.
    const std::size_t first = index_;
    place_ = term_place::replacement;
    parse_term(c.left, false);
    if (at(token_kind::equal_equal) || at(token_kind::not_equal)) {
        c.kind = at(token_kind::equal_equal) ? ast::condition_kind::equal
                                             : ast::condition_kind::differ;
    } else if (at(token_kind::colon_equal)) {
        // The left side is a pattern: parse it again as one, for the
        // messages and the classes that a pattern may name.
        c.kind = ast::condition_kind::match;
        index_ = first;
        place_ = term_place::pattern;
        // The parsers append to the node's lists, so it must be emptied first; otherwise a left
        // side such as `\x : t. b` would end up with two binders and two bodies.
        c.left = raw_node{};
        parse_term(c.left, false);
    } else {
        fail("`==`, `!=` or `:=`");
    }
    // In all three forms the cursor is on the operator here; the second parse of a pattern stops
    // at the same token as the first.
    take();
    place_ = term_place::replacement;
    parse_term(c.right, false);
}

// type := NAME [ '(' type { ',' type } ')' ]
inline void parser::parse_type(ast::type& type, const char* expected)
{
    if (!at(token_kind::name))
        fail(expected);
    type.name = take().text;
    if (!at(token_kind::open_paren))
        return;
    // Only a type with arguments costs a level, drawn from the same count as the term around it.
    // Empty parentheses are refused, since the loop wants a type first.
    enter(peek().where);
    take();
    for (;;) {
        type.arguments.emplace_back();
        parse_type(type.arguments.back(), "a type");
        if (at(token_kind::comma)) {
            take();
            continue;
        }
        if (at(token_kind::close_paren)) {
            take();
            break;
        }
        fail("`,` or `)`");
    }
    leave();
}

// term := primary { '(' [ arg { ',' arg } ] ')' }; `argument`: a
// sequence variable may stand here. Each application of a chain counts
// as a level until the term ends, as it does in the tree.
inline void parser::parse_term(raw_node& node, bool argument)
{
    // Every application of a chain gets this position, the start of the whole term, not that of
    // its own parenthesis.
    const position start = peek().where;
    parse_primary(node, argument);
    if (node.kind == raw_kind::sequence)
        return;
    const uint32_t depth = depth_;
    while (at(token_kind::open_paren)) {
        enter(peek().where);
        take();
        // Each argument list wraps what was read so far, so `f(X)(Y)` becomes an application of
        // `f(X)` to Y. From depth 0, X is parsed at depth 1 and Y at depth 2, and the count
        // returns to 0 after the loop.
        wrap_in_application(node, start);
        parse_arguments(node.children);
    }
    depth_ = depth;
}

void parser::wrap_in_application(raw_node& node, position where)
{
    // The node becomes its own first child, so it is moved aside and then reset, which clears
    // fields such as the type flag that a move leaves behind. The head is child 0 and the
    // arguments follow it.
    raw_node head = std::move(node);
    node = raw_node{};
    node.kind = raw_kind::application;
    node.where = where;
    node.children.push_back(std::move(head));
}

// After '(': the arguments and the ')'.
inline void parser::parse_arguments(std::vector<raw_node>& into)
{
    // An empty list is accepted, but a comma must be followed by a term, so `f(X,)` fails at the
    // parenthesis. Arguments are added after whatever the list holds: the head for an application,
    // nothing for a builder.
    if (at(token_kind::close_paren)) {
        take();
        return;
    }
    for (;;) {
        into.emplace_back();
        parse_term(into.back(), true);
        if (at(token_kind::comma)) {
            take();
            continue;
        }
        if (at(token_kind::close_paren)) {
            take();
            return;
        }
        fail("`,` or `)`");
    }
}

inline void parser::parse_primary(raw_node& node, bool argument)
{
    node.where = peek().where;
    switch (peek().kind) {
    case token_kind::integer:
    case token_kind::symbol:
    case token_kind::name:
        parse_leaf(node, argument);
        return;
    case token_kind::backslash:
        parse_abstraction(node);
        return;
    case token_kind::at_sign:
        parse_builder(node);
        return;
    case token_kind::open_paren:
        parse_parenthesized(node);
        return;
    default:
        fail("a term");
    }
}

// An integer, a symbol, a name, `NAME : type` or `NAME...`.
void parser::parse_leaf(raw_node& node, bool argument)
{
    const token& t = take();
    // An integer may carry a type, a symbol must, and a name may be followed by `...` or an
    // annotation but not both. The default case sees names only, as parse_primary sends no other
    // kind here.
    switch (t.kind) {
    case token_kind::integer:
        node.kind = raw_kind::integer;
        node.value = t.value;
        if (at(token_kind::colon)) {
            take();
            node.type_where = peek().where;
            parse_type(node.type, "a type");
            node.typed = true;
        }
        return;
    case token_kind::symbol:
        node.kind = raw_kind::symbol;
        node.name = t.text;
        expect(token_kind::colon, "`:` and the symbol's type");
        node.type_where = peek().where;
        parse_type(node.type, "a type");
        node.typed = true;
        return;
    default:
        node.name = t.text;
        if (at(token_kind::ellipsis)) {
            if (!argument)
                throw syntax_error{t.where, "sequence variable " + quoted(t.text + "...") +
                                                " outside an argument list"};
            take();
            node.kind = raw_kind::sequence;
        } else if (at(token_kind::colon)) {
            take();
            node.kind = raw_kind::annotated;
            node.type_where = peek().where;
            if (place_ == term_place::pattern && at(token_kind::keyword_constant))
                node.type.name = take().text; // the built-in class `constant`
            else
                parse_type(node.type, place_ == term_place::pattern ? "a class" : "a type");
            node.typed = true;
        } else {
            node.kind = raw_kind::name;
        }
        return;
    }
}

// '\' { NAME ':' type } '.' term
inline void parser::parse_abstraction(raw_node& node)
{
    enter(take().where);
    node.kind = raw_kind::abstraction;
    while (at(token_kind::name))
        parse_binder(node.binders);
    expect(token_kind::dot, "a binder or `.`");
    node.children.emplace_back();
    // The body runs as far as a term can, so in `\x : t. f(x)(y)` both argument lists belong to
    // the body. Applying the abstraction itself takes parentheses around it.
    parse_term(node.children.back(), false);
    leave();
}

void parser::parse_binder(std::vector<raw_binder>& into)
{
    raw_binder& binder = into.emplace_back();
    binder.where = peek().where;
    // Taken unchecked: the caller has seen a name here. Binders follow one another without commas,
    // each with its own type.
    binder.name = take().text;
    expect(token_kind::colon, "`:`");
    parse_type(binder.type, "a type");
}

// '@' NAME '(' [ arg { ',' arg } ] ')'
inline void parser::parse_builder(raw_node& node)
{
    take();
    node.kind = raw_kind::builder;
    node.name = expect(token_kind::name, "a builder name").text;
    if (!at(token_kind::open_paren))
        fail("`(`");
    enter(take().where);
    parse_arguments(node.children);
    leave();
}

// '(' term ')'
inline void parser::parse_parenthesized(raw_node& node)
{
    enter(take().where);
    // Parsed into the caller's node, so parentheses leave no trace in the tree, though they do
    // count as a level. Passing false keeps a sequence variable from standing inside them, even
    // within an argument list.
    parse_term(node, false);
    expect(token_kind::close_paren, "`)`");
    leave();
}

} // namespace xfc::front
