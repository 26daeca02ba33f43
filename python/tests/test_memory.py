"""No block of the module's heaps outlives what holds it: the live count of
every heap the module made, before and after repeated work. A heap that is
destroyed with blocks still live counts them for ever (heap_blocks)."""

import gc

import pytest

import ir_xfmr
from conftest import ARITH, PEANO, SOURCE


def settled():
    gc.collect()
    return ir_xfmr.heap_blocks()


def compile_and_run(k):
    path = [PEANO, ARITH, SOURCE / "examples" / "rules" / "sequences.xfr"][k % 3]
    rules = ir_xfmr.compile_file(path, coverage=k % 2 == 0)
    term = {0: "fib(s(s(s(s(0)))))", 1: "twice(f:fun(int, int))", 2: "trim(1, 0, 0)"}[k % 3]
    r = rules.evaluate(term)
    tree = r.tree.head  # keeps the normal form alive until the rules go
    rules.normalize_many([term, "(", term] * 10, threads=3, errors="none")
    rules.build(ir_xfmr.Lambda([("x", "int"), ("y", "int")], ("x", "y", ir_xfmr.Var("z", "int"))))
    with pytest.raises(ir_xfmr.CompileError):
        ir_xfmr.compile(path.read_text() + "\nrule broken: f(x) => y")
    return tree


def test_no_block_is_left_after_repeated_compiles():
    before = settled()
    kept = [compile_and_run(k) for k in range(60)]
    assert settled() > before  # the trees hold their rules' heaps
    del kept
    assert settled() == before


def test_repeated_terms_on_one_rules_keep_the_count_level(peano, peano_terms):
    # One thread: what each runner of the pool keeps (the names its terms
    # brought) depends on which lines it ran, and with several threads that
    # changes from batch to batch; the test above covers the threads.
    peano.normalize_many(peano_terms[:500], threads=1)
    for t in peano_terms[:200]:
        peano.evaluate(t)
    level = settled()
    for _ in range(3):
        peano.normalize_many(peano_terms[:500], threads=1)
        results = [peano.evaluate(t) for t in peano_terms[:200]]
        for bad in ["add(", "fob(1)", b"s(\0)"]:
            with pytest.raises(ir_xfmr.ParseError):
                peano.normalize(bad)
        del results
        assert settled() == level
