"""Terms in and out: normal forms as text, Result objects, the read-only
tree, and terms built from Python objects."""

import gc

import pytest

import ir_xfmr
from conftest import ARITH, PEANO, numeral


def rebuild(term, bound=(), seen=None):
    """The text of a Term put together again from its fields alone, as the
    text form prints it: a free variable with its type where it first
    occurs, a head with a type or an abstraction at the head in parentheses."""
    seen = set() if seen is None else seen
    if term.kind == "constant":
        if term.type == "sym":
            return term.value
        if isinstance(term.value, int):
            return str(term.value) if term.type == "int" else f"{term.value}:{term.type}"
        return f"#{term.value}:{term.type}"
    if term.kind == "variable":
        if term.name in bound or term.name in seen:
            return term.name
        seen.add(term.name)
        return f"{term.name}:{term.type}"
    if term.kind == "abstraction":
        binders = " ".join(f"{name}:{type_}" for name, type_ in term.variables)
        inner = bound + tuple(name for name, _ in term.variables)
        return f"\\{binders}. {rebuild(term.body, inner, seen)}"
    head = rebuild(term.head, bound, seen)
    if term.head.kind == "abstraction" or ":" in head:
        head = f"({head})"
    return f"{head}({', '.join(rebuild(a, bound, seen) for a in term.args)})"


def walk(term):
    yield term
    if term.kind == "application":
        yield from walk(term.head)
        for a in term.args:
            yield from walk(a)
    elif term.kind == "abstraction":
        yield from walk(term.body)


@pytest.mark.parametrize("file, text, normal_form, pid_name, rewrites", [
    (PEANO, "add(s(0), s(0))", "s(s(0))", "s(s(_))", 2),
    (PEANO, "mul(s(s(0)), s(s(s(0))))", numeral(6), "s(s(_))", 13),
    (PEANO, "fib(s(s(s(s(0)))))", numeral(3), "s(s(_))", 15),
    (PEANO, "s(0)", "s(0)", "s(0)", 0),
    (ARITH, "plus(2, times(3, 4))", "14", "integer>0", 2),
    (ARITH, "sign(times(-6, 7))", "-1", "integer<0", 2),
    (ARITH, "not(true)", "false", "false", 1),
    (ARITH, "plus(x:int, 0)", "x:int", "variable", 1),
])
def test_every_result_field(file, text, normal_form, pid_name, rewrites):
    rules = ir_xfmr.compile_file(file)
    before = rules.stats()["rewrites"]
    r = rules.evaluate(text)
    assert (r.term, r.pid_name, r.rewrites, str(r)) == (normal_form, pid_name, rewrites, normal_form)
    assert rules.stats()["rewrites"] - before == rewrites
    assert r.pid == r.tree.pid != 0
    assert r.tree.text == str(r.tree) == normal_form
    assert rules.normalize(text) == normal_form
    assert repr(r) == f"Result(term={normal_form!r}, pid_name={pid_name!r}, rewrites={rewrites})"


@pytest.mark.parametrize("file, text", [
    (PEANO, "add(mul(s(s(0)), s(s(0))), fib(s(s(s(0)))))"),
    (ARITH, "twice(f:fun(int, int))"),
    (ARITH, "sum(1, sum(2, sum(x:int, #red:colour)), 7:nat)"),
    (ARITH, "(\\y:int z:int. plus(y, times(z, 1)))(plus(1, 2))"),
])
def test_the_tree_holds_the_whole_normal_form(file, text):
    rules = ir_xfmr.compile_file(file)
    r = rules.evaluate(text)
    assert rebuild(r.tree) == r.term
    # Each part is a normal form too, with the PID it has when rewritten alone
    # (a part with a variable bound further out is not a term of its own).
    for part in walk(r.tree):
        if part.kind != "abstraction" and "x:int" not in part.text:
            assert part.pid_name == rules.evaluate(part.text).pid_name, part.text


def test_tree_fields_of_each_kind(arith):
    t = arith.evaluate("twice(f:fun(int, int))").tree
    assert (t.kind, t.variables, t.head, t.args, t.value, t.type, t.name) == (
        "abstraction", (("x", "int"),), None, (), None, None, None)
    app = t.body
    assert (app.kind, app.head.kind, app.head.name, app.head.type) == (
        "application", "variable", "f", "fun(int, int)")
    (inner,) = app.args
    assert (inner.head.name, inner.args[0].kind, inner.args[0].name) == ("f", "variable", "x")

    s = arith.evaluate("sum(1, #red:colour, 7:nat, -3)").tree
    head, *args = [s.head, *s.args]
    assert (head.kind, head.value, head.type, head.pid_name) == ("constant", "sum", "sym", "sum")
    assert [(a.value, a.type) for a in args] == [(1, "int"), ("red", "colour"), (7, "nat"), (-3, "int")]
    assert [a.pid_name for a in args] == [arith.evaluate(a.text).pid_name for a in args]
    assert args[1].pid_name != args[0].pid_name
    assert all(a.head is None and a.args == () and a.body is None for a in args)


def test_a_term_outlives_its_rules_and_the_next_evaluations():
    rules = ir_xfmr.compile_file(PEANO)
    r = rules.evaluate("add(s(0), s(s(0)))")
    tree = r.tree.args[0]
    for _ in range(50):
        rules.evaluate("mul(s(s(0)), s(s(0)))")
    del rules, r
    gc.collect()
    assert (tree.text, tree.pid_name) == ("s(s(0))", "s(s(_))")


X, Y = ir_xfmr.Var("x", "int"), ir_xfmr.Var("y", "int")


@pytest.mark.parametrize("built, text, normal_form", [
    (("add", ("s", 0), ("s", ("s", 0))), "add(s(0), s(s(0)))", numeral(3)),
    (["mul", ("s", ("s", 0)), ("s", ("s", 0))], "mul(s(s(0)), s(s(0)))", numeral(4)),
    (("add", X, ("s", "x")), "add(x:int, s(x))", "s(add(x:int, x))"),
    (("add", X, ("s", ir_xfmr.Var("x"))), "add(x:int, s(x))", "s(add(x:int, x))"),
    (("add", X, Y), "add(x:int, y:int)", "add(x:int, y:int)"),
    (ir_xfmr.Lambda([X], ("add", "x", 0)), "\\x:int. add(x, 0)", "\\x:int. x"),
    (ir_xfmr.Lambda([("n", "int"), ("m", "int")], ("add", "n", ("s", "m"))),
     "\\n:int m:int. add(n, s(m))", "\\n:int m:int. s(add(n, m))"),
    (("add", ir_xfmr.Integer(7, "nat"), ir_xfmr.Symbol("red", "colour")),
     "add(7:nat, #red:colour)", "add(7:nat, #red:colour)"),
    (ir_xfmr.Symbol("a b", "t"), "#`a b`:t", "#`a b`:t"),
    (("s", -5), "s(-5)", "s(-5)"),
])
def test_build_from_python_objects(built, text, normal_form):
    # Terms of other types than the rules declare are built too.
    peano = ir_xfmr.compile_file(PEANO, type_check=False)
    term = peano.build(built)
    assert term.text == text
    assert term.pid == 0 and term.pid_name == "none"
    assert peano.normalize(built) == peano.normalize(term) == peano.normalize(text) == normal_form
    assert term.text == text  # evaluating a Term leaves it as it was


def test_build_copies_terms_of_the_same_rules(peano):
    two = peano.evaluate("add(s(0), s(0))").tree
    assert peano.normalize(("add", two, two)) == numeral(4)
    assert peano.build(("fib", peano.parse("s(s(s(0)))"))).text == "fib(s(s(s(0))))"


@pytest.mark.parametrize("built, error, complaint", [
    (("nosuch", 0), ValueError, "unknown name `nosuch`"),
    (("s", True), TypeError, "a bool is no term"),
    ((), ValueError, "an empty tuple is no term"),
    (("s", 1.5), TypeError, "cannot make a term of float"),
    (ir_xfmr.Var("x", "fun(int"), ValueError, "type `fun\\(int`"),
    (ir_xfmr.Integer(3, "colour"), ValueError, "does not hold integers"),
    (ir_xfmr.Symbol("red", "int"), ValueError, "holds integers, not symbols"),
    (("add", X, ir_xfmr.Var("x", "nat")), ValueError, "free variable `x` has type int, not nat"),
    (("s", 2**63), OverflowError, "64 bits"),
    (("s", ir_xfmr.Var("z" * 300, "int")), ValueError, "255"),
])
def test_build_refuses_what_is_no_term(peano, built, error, complaint):
    before = ir_xfmr.heap_blocks()
    with pytest.raises(error, match=complaint):
        peano.build(built)
    assert ir_xfmr.heap_blocks() == before  # everything made so far is given back


def test_terms_of_other_rules_go_as_text(peano, arith):
    foreign = arith.evaluate("plus(1, 2)").tree
    with pytest.raises(ValueError, match="a Term of other rules"):
        peano.build(("s", foreign))
    assert peano.normalize(str(foreign)) == "3"


def test_a_lambda_needs_typed_binders():
    with pytest.raises(ValueError, match="a bound variable needs a type"):
        ir_xfmr.Lambda([ir_xfmr.Var("x")], "x")


def test_parse_gives_an_unrewritten_term(peano):
    t = peano.parse("add(s(0), 0)")
    assert (t.kind, t.text, t.pid_name, [a.text for a in t.args]) == (
        "application", "add(s(0), 0)", "none", ["s(0)", "0"])
    with pytest.raises(ir_xfmr.ParseError) as caught:
        peano.parse("add(s(0),")
    assert (caught.value.line, caught.value.column) == (1, 10)
