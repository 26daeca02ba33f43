// emit.h - a rule file written in other languages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <xfc/diagnostic.h>

namespace xfc
{

// The rules of `source` (a rule file, `file` in diagnostics) as a Maude
// functional module, written into `module`, so that Maude's reducer computes
// the normal forms that a compiled transformer does. Appends the front end's
// diagnostics, or an error for each construct outside the first-order subset
// ("FILE:LINE:COL: error: rule `twice` cannot be written as a Maude equation:
// its template builds an abstraction"), and returns false on any error.
//
// The module is named after the file's base name in upper case (peano.xfr:
// PEANO). Its signature:
//   - one sort Term; `protecting INT .` and `subsort Int < Term .` when the
//     rules use integers (literals, integer classes, builders); INT's `s_`
//     renamed to `s$_` when the rules have an `s`;
//   - where a sequence variable or `f()` occurs, a sort TermList > Term with
//     `op _,_ : TermList TermList -> TermList [assoc id: nil$]`;
//   - per constant name an op of each arity it has: its declared one, or for
//     an untyped constant each arity the rules use (`nil` alone: `op nil :
//     -> Term`); an op used with a sequence variable or with no arguments
//     takes one TermList instead (`f()` is `f(nil$)`), and so does one of
//     several arities in a module with TermList;
//   - a symbol `#red:colour` is the op constant `#red$3acolour`;
//     `#red:sym` is the named constant `red`.
// Names: a name that is a letter and then letters, digits, `_` and `'`
// keeps its spelling with `_` written `-` (add_zero: add-zero); any other
// name, and the names of INT's and BOOL's operators (true, false, not, and,
// or, xor, implies, if, then, else, fi, abs, gcd, lcm, min, max, modExp, sd,
// quo, rem, divides), is `$` and the name, `_` written `-` and bytes other
// than letters, digits and `'` written `$` and two hex digits (true: $true,
// `a b`: $a$20b). Names with a `$` after their first byte are the module's
// own (nil$, wrap$, is$bit, has$1, match$r, each$r).
//
// Each rule case is an equation over on-the-fly variables (`x:Term`,
// `xs:TermList`, `n:Int` for a variable of an integer class, `NzNat`,
// `Nat`, `Zero` for positive, natural, zero); classes are predicates in
// conditions (is$bit, `n:NzInt < 0`). A case's own conditions make it a
// `ceq`: `A == B` is the equational condition `A = B`, `A != B` the Bool
// condition `A =/= B`, `P := T` Maude's matching condition, @lt .. @ne INT's
// `<`, `<=`, `>`, `>=`, `==`, `=/=`. A variable that occurs twice is one
// Maude variable twice. The earliest rule wins: a case that
// may match a term that an earlier one matches too (their patterns unify)
// with another result is `[owise]` where that keeps the order, and otherwise
// has the condition that the earlier ones do not apply (match$r(...) =
// false: their patterns match and their conditions hold); so a case whose
// conditions fail leaves the term to the later ones. Overlaps of cases
// without conditions whose results are the same term are left alone. Of the
// matches of a sequence variable, a condition keeps the leftmost (has$1(xs)
// = false: no place before the one taken matches its items) where it
// matters. An `each` rule maps
// the arguments through an op each$r. Built-in builders compute with INT's
// `_+_`, `_-_`, `_*_`, `-_`, `quo` wrapped to 64 bits two's complement
// (wrap$), `rem`, and @sign with if_then_else_fi. Rule sets are not kept:
// every rule applies. Where our builders and comparisons are errors (a
// division by zero, a comparison of terms that are not integers), Maude's
// are not: the quotient stays unreduced, the comparison does not hold.
//
// Refused: abstractions in patterns and templates, fresh variables, user
// builders, applications whose head is not a constant, integers of a type
// other than int, the classes `variable` and `abstraction`, and what the
// rule compiler refuses besides the front end (two sequence variables side
// by side, an `each` template using the outer sequence variables, an `each`
// rule that repeats a variable or follows a case with conditions or repeats
// that may match the same terms).
//
// To reduce a term, append `red TERM .` lines to the module, with TERM from
// maude_term, and run `maude -no-banner -no-advise FILE < /dev/null`: each
// reduction prints `result SORT: TERM`, which from_maude_result reads back.
bool emit_maude(std::string_view source, const std::string& file, std::string& module,
                std::vector<diagnostic>& diagnostics);

// A first-order term in the text form (docs/text_form.md) as Maude reads it
// in an emitted module: names mapped as above, `f()` as `f(nil$)`, symbols as
// their ops ("and(is_zero(0), true)" gives "and(is-zero(0), $true)").
// Its constants must have ops there, at the arities the module declares.
// Throws std::invalid_argument ("1:5: ...") on other text: abstractions, free
// variables, annotations, heads that are not names, integers not of type int.
std::string maude_term(std::string_view term_text);

// What Maude prints for a term of an emitted module's ops, with or without
// its `result SORT: ` in front, in the text form as a host prints it:
// "result Term: f(is-zero($true),g(nil$))" gives "f(is_zero(true), g())". Throws
// std::invalid_argument on text that is not such a term.
std::string from_maude_result(std::string_view maude_text);

} // namespace xfc
