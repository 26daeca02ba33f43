"""normalize_many: the same normal forms as normalize, in input order, over
threads that each run a transformer of their own."""

import re
import threading

import pytest

import ir_xfmr
from conftest import PEANO, SOURCE, numeral


def test_ten_thousand_terms_on_eight_threads_match_normalize(peano, peano_terms):
    single = [peano.normalize(t) for t in peano_terms]
    rewrites = peano.stats()["rewrites"]
    assert len(set(single)) > 20  # the terms have many different normal forms
    assert peano.normalize_many(peano_terms, threads=8) == single
    stats = peano.stats()
    assert stats["transformers"] == 9  # the main one and one for each thread
    assert stats["rewrites"] == 2 * rewrites
    assert stats["terms"] == 2 * len(peano_terms)
    # Again, over the transformers kept from the first batch, with PIDs.
    pairs = peano.normalize_many(peano_terms, threads=8, pids=True)
    assert pairs == [(r.term, r.pid_name) for r in map(peano.evaluate, peano_terms)]
    assert peano.stats()["transformers"] == 9


@pytest.mark.parametrize("engine", ["engine", "library"])
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_suite_workloads_in_batches(engine, threads):
    """Every workload of the rule-file suite at its test sizes, mixed."""
    for path in sorted((SOURCE / "bench" / "rules").glob("*.xfr")):
        rules = ir_xfmr.compile_file(path, engine=engine)
        terms = workload_terms(path.read_text())
        expected = [rules.normalize(t) for t in terms]
        assert rules.normalize_many(terms * 3, threads=threads) == expected * 3, path.name


def workload_terms(source):
    """The inputs of a suite file's test sizes (bench/rules/suite.h)."""
    bench, tests = {}, {}
    for line in source.splitlines():
        if not line.startswith("#"):
            break
        words = line.split()
        if words[1:2] == ["bench:"]:
            bench[words[2]] = words[3]
        elif words[1:2] == ["test:"]:
            tests[words[2]] = [int(w) for w in words[3:]]
    terms = []
    for name, sizes in tests.items():
        for n in sizes:
            terms.append(re.sub(r"\{(n|\d+)(:bin)?\}",
                                lambda m: expand(n if m[1] == "n" else int(m[1]), m[2]),
                                bench[name]))
    assert terms
    return terms


def expand(n, binary):
    if not binary:
        return numeral(n)
    digits, text = "", "0"
    while n:
        digits += str(n & 1)
        n >>= 1
    for d in reversed(digits):
        text = f"b{d}({text})"
    return text


@pytest.mark.parametrize("errors, expected", [
    ("none", ["s(s(0))", None, "0", None]),
    ("return", ["s(s(0))", (ir_xfmr.ParseError, 2, 5), "0", (ir_xfmr.TermError, 4, 1)]),
])
def test_failing_lines_in_place(errors, expected):
    rules = ir_xfmr.compile("constant f, g\nrule g: g(x) => f(@quo(1, 0))\n" + PEANO.read_text())
    lines = ["add(s(0), s(0))", "add(", "mul(0, 0)", "g(0)"]
    got = rules.normalize_many(lines, threads=2, errors=errors, file="in.txt")
    for result, want in zip(got, expected):
        if isinstance(want, tuple):
            cls, line, column = want
            assert type(result) is cls
            assert (result.file, result.line, result.column, result.index) == (
                "in.txt", line, column, line - 1)
        else:
            assert result == want
    with pytest.raises(ir_xfmr.ParseError) as caught:
        rules.normalize_many(lines, errors="raise", file="in.txt")
    assert str(caught.value) == ("in.txt:2:5: error: unexpected end of text, expected a term")
    assert rules.stats()["errors"] == 4


def test_batch_arguments(peano):
    assert peano.normalize_many([]) == []
    assert peano.normalize_many(iter(["s(0)", b"add(0, 0)"])) == ["s(0)", "0"]
    assert peano.normalize_many(["add(0, s(0))"] * 5) == ["s(0)"] * 5  # a thread a core
    # Lines read from a file keep their terminators, which are no part of a term.
    (ok, bad) = peano.normalize_many(["s(0)\r\n", "add(s(0),\n"], errors="return")
    assert ok == "s(0)" and (bad.line, bad.column) == (2, 10)
    with pytest.raises(TypeError, match="as text"):
        peano.normalize_many(["s(0)", 7])
    with pytest.raises(ValueError, match="threads must be at least 1"):
        peano.normalize_many(["s(0)"], threads=0)
    with pytest.raises(ValueError, match="errors must be"):
        peano.normalize_many(["s(0)"], errors="ignore")


def test_batches_and_single_terms_from_several_python_threads(peano_terms):
    rules = ir_xfmr.compile_file(PEANO)
    terms = peano_terms[:2000]
    expected = [rules.normalize(t) for t in terms]
    got, failures = {}, []

    def batch(k):
        try:
            got[k] = rules.normalize_many(terms, threads=2)
        except Exception as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=batch, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    # The main transformer, meanwhile, on this thread.
    assert [rules.normalize(t) for t in terms[:300]] == expected[:300]
    for t in threads:
        t.join()
    assert failures == []
    assert [got[k] for k in range(3)] == [expected] * 3
