"""Every way a term can fail, as an exception with its place, alone and in a
batch; the limits; deep terms that the library recurses on."""

import pytest

import ir_xfmr
from conftest import PEANO, SANITIZED, numeral

GROW = "constant grow, s\nrule grow: grow(n) => grow(s(n))"
SPIN = (PEANO.parent.parent.parent / "tests" / "golden" / "loops" / "spin.xfr").read_text()
DIVIDE = "constant div\nrule div: div(a : integer, b : integer) => @quo(a, b)"

FAILURES = [
    # rules, options, term, exception, kind, column, message
    (PEANO.read_text(), {}, "add(s(0),", ir_xfmr.ParseError, "parse", 10,
     "unexpected end of text, expected a term"),
    (PEANO.read_text(), {}, "  s(\0)", ir_xfmr.ParseError, "parse", 5, "NUL character in the term"),
    (PEANO.read_text(), {}, "  fob(0)", ir_xfmr.ParseError, "parse", 3, "unknown name `fob`"),
    (GROW, {"max_memory": 1 << 20, "max_rewrites": 0}, " grow(0)", ir_xfmr.MemoryLimitError,
     "memory", 2, "over the memory limit of 1048576 bytes (max_memory)"),
    (GROW, {"max_memory": 1 << 20, "max_rewrites": 0, "engine": "library"}, "grow(0)",
     ir_xfmr.MemoryLimitError, "memory", 1, "over the memory limit of 1048576 bytes (max_memory)"),
    (SPIN, {"max_rewrites": 1000}, "s(loop(0))", ir_xfmr.RewriteLimitError, "rewrites", 1,
     "rewrite limit of 1000 reached; `spin` fired most (1000 times)"),
    (SPIN, {"max_rewrites": 1000, "engine": "library"}, "s(loop(0))", ir_xfmr.RewriteLimitError,
     "rewrites", 1, "rewrite limit of 1000 reached; `spin` fired most (1000 times)"),
    # A rule run that starts the next one for ever, in constant memory.
    (SPIN, {"max_rewrites": 0, "engine": "library", "stack_size": 16 << 20}, "loop(0)",
     ir_xfmr.TermError, "depth", 1,
     "rule runs nested deeper than the stack holds, at rule `spin` (a rule that keeps matching "
     "its own result never ends); raise stack_size if it ends"),
    (PEANO.read_text(), {}, "add(7:nat, 0)", ir_xfmr.TypeMismatchError, "type", 1,
     "argument 1 of `add` has type nat, expected int (type_check=False accepts it)"),
    (PEANO.read_text(), {"engine": "library", "stack_size": 1 << 20}, numeral(100_000),
     ir_xfmr.TermError, "depth", 1,
     "term nests 100001 levels, more than the stack of 1048576 bytes holds; raise stack_size"),
    (DIVIDE, {}, "div(1, 0)", ir_xfmr.TermError, "error", 1,
     "the rewrite failed: @quo: division by zero"),
]


@pytest.mark.parametrize("source, options, term, error, kind, column, message", FAILURES,
                         ids=[f"{f[4]}-{i}" for i, f in enumerate(FAILURES)])
def test_every_failure_is_an_exception_and_the_next_term_runs(source, options, term, error, kind,
                                                              column, message):
    setting = {k: options.pop(k) for k in ("max_memory", "max_rewrites") if k in options}
    rules = ir_xfmr.compile(source, file="f.xfr", **options)
    for name, value in setting.items():
        setattr(rules, name, value)
    with pytest.raises(error) as caught:
        rules.normalize(term)
    # Failing again and again leaves nothing behind: what the first failure
    # kept (the engine's store, the scratch of the rules) is used again.
    before = ir_xfmr.heap_blocks()
    for _ in range(3):
        with pytest.raises(error):
            rules.normalize(term)
    assert ir_xfmr.heap_blocks() == before
    e = caught.value
    assert type(e) is error and isinstance(e, ir_xfmr.TermError)
    assert (e.kind, e.file, e.line, e.column, e.index, e.message) == (
        kind, "<term>", 1, column, None, message)
    assert str(e) == f"<term>:1:{column}: error: {message}"

    good = {GROW: "s(0)", SPIN: "s(0)", DIVIDE: "div(7, 2)"}.get(source, "add(0, s(0))")
    out = rules.normalize_many([good, term, good], threads=2, errors="return", file="b.txt")
    assert out[0] == out[2] == rules.normalize(good)
    e = out[1]
    assert (type(e), e.kind, e.file, e.line, e.column, e.index, e.message) == (
        error, kind, "b.txt", 2, column, 1, message)
    assert rules.stats()["errors"] == 5


@pytest.mark.parametrize("engine", ["engine", "library"])
def test_the_rewrite_limit_counts_the_rewrites_of_one_term(engine):
    rules = ir_xfmr.compile_file(PEANO, engine=engine)
    rules.max_rewrites = 21
    assert rules.max_rewrites == 21
    assert rules.normalize(f"add(0, {numeral(20)})") == numeral(20)  # 21 rewrites
    with pytest.raises(ir_xfmr.RewriteLimitError,
                       match=r"limit of 21 reached; `add_succ` fired most \(21 times\)"):
        rules.normalize(f"add(0, {numeral(21)})")
    rules.max_rewrites = 0
    assert rules.normalize(f"add(0, {numeral(1000)})") == numeral(1000)


def test_each_thread_of_a_batch_has_the_memory_limit():
    rules = ir_xfmr.compile_file(PEANO, max_memory=4 << 20)
    big, small = f"mul({numeral(200)}, {numeral(200)})", "add(s(0), 0)"
    out = rules.normalize_many([small, big] * 8, threads=4, errors="none")
    assert out == [numeral(1), None] * 8
    rules.max_memory = 0
    assert rules.normalize_many([big], threads=1) == [numeral(40_000)]


# Deep enough to overflow the interpreter's own stack (8 MiB) in the library.
LEVELS = 100_000 if SANITIZED else 300_000
NESTED = 20_000 if SANITIZED else 50_000


@pytest.mark.parametrize("engine", ["engine", "library"])
def test_deep_terms_run_on_a_large_stack(engine):
    rules = ir_xfmr.compile_file(PEANO, engine=engine)
    deep = numeral(LEVELS)
    assert rules.normalize(deep) == deep
    nested = f"add({numeral(NESTED)}, {numeral(NESTED)})"
    assert rules.evaluate(nested).rewrites == NESTED + 1
    assert rules.normalize_many([deep, nested], threads=2) == [deep, numeral(2 * NESTED)]


def test_type_check_off_rewrites_what_does_not_fit():
    term = "add(7:nat, s(0))"
    assert ir_xfmr.compile_file(PEANO, type_check=False).normalize(term) == "s(7:nat)"
    rules = ir_xfmr.compile_file(PEANO)
    assert rules.type_check
    rules.type_check = False
    assert rules.normalize_many([term], threads=1) == [rules.normalize(term)] == ["s(7:nat)"]
    rules.type_check = True
    assert rules.normalize_many([term], errors="none") == [None]


def test_limit_settings_are_checked(peano):
    with pytest.raises(ValueError, match="stack_size must be at least"):
        peano.stack_size = 1000
    peano.stack_size = 2 << 20
    assert peano.stack_size == 2 << 20
    with pytest.raises(TypeError):
        peano.max_memory = -1
    assert (peano.max_memory, ir_xfmr.compile_file(PEANO).max_rewrites) == (
        ir_xfmr.DEFAULT_MAX_MEMORY, ir_xfmr.DEFAULT_MAX_REWRITES)
