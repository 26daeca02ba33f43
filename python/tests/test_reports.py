"""stats(), coverage() and rule sets, against what xfmr reports for the same
terms."""

import re
import subprocess

import pytest

import ir_xfmr
from conftest import ARITH, PEANO, SOURCE

CASES = [
    (PEANO, None),
    (ARITH, None),
    (ARITH, "fold"),
    (SOURCE / "examples" / "rules" / "lists.xfr", "negate,square"),
    (SOURCE / "examples" / "rules" / "boolean.xfr", None),
]


def terms_of(path):
    """Terms for a rule file: its golden inputs, or the Peano terms."""
    name = {"peano": "peano_terms", "arith": "arith_rules", "lists": "rules_lists",
            "boolean": "rules_boolean"}[path.stem]
    lines = (SOURCE / "tests" / "golden" / f"{name}.in").read_text().splitlines()
    return [line for line in lines if line.strip() and not line.lstrip().startswith("#")]


def xfmr_report(xfmr, path, sets, option, terms, tmp_path):
    source = tmp_path / "in.txt"
    source.write_text("\n".join(terms) + "\n")
    argv = [str(xfmr), "--rules", str(path), option, str(source)]
    if sets is not None:
        argv += ["--rule-sets", sets]
    return subprocess.run(argv, capture_output=True, text=True).stdout


@pytest.mark.parametrize("path, sets", CASES, ids=lambda c: getattr(c, "stem", c))
def test_coverage_is_xfmrs_over_single_terms_and_batches(path, sets, xfmr, tmp_path):
    terms = terms_of(path)
    summary = re.search(r"Coverage summary: (\d+) of (\d+) rules fired, (\d+) of (\d+) arcs unused",
                        xfmr_report(xfmr, path, sets, "--coverage", terms, tmp_path))
    fired, total, unused, arcs = map(int, summary.groups())
    rules = ir_xfmr.compile_file(path, coverage=True, rule_sets=sets)
    half = len(terms) // 2
    for t in terms[:half]:
        try:
            rules.normalize(t)
        except ir_xfmr.TermError:
            pass
    rules.normalize_many(terms[half:], threads=4, errors="none")
    c = rules.coverage()
    assert (len(c["fired"]), c["rule_count"], c["unused_arcs"], c["arcs"]) == (
        fired, total, unused, arcs)
    assert sorted(c["fired"] + c["unfired"]) == sorted(rules.rules)
    assert all((c["rules"][r] > 0) == (r in c["fired"]) for r in rules.rules)


@pytest.mark.parametrize("path, sets", CASES, ids=lambda c: getattr(c, "stem", c))
def test_rule_counts_are_xfmrs(path, sets, xfmr, tmp_path):
    terms = terms_of(path)
    report = xfmr_report(xfmr, path, sets, "--stats", terms, tmp_path)
    fired = re.search(r"rules fired: +(\d+) of (\d+)(?:: (.*))?", report)
    counts = dict((name, int(n)) for name, n in
                  (item.split() for item in (fired[3] or "").split(", ") if item))
    rules = ir_xfmr.compile_file(path, rule_sets=sets)
    rules.normalize_many(terms, threads=3, errors="none")
    stats = rules.stats()
    assert {r: n for r, n in stats["rules"].items() if n} == counts
    assert (stats["rules_fired"], stats["rule_count"]) == (int(fired[1]), int(fired[2]))
    assert stats["rewrites"] == sum(counts.values())
    assert int(re.search(r"terms read: +(\d+)", report)[1]) == stats["terms"]
    rules.reset_counts()
    assert rules.stats()["rewrites"] == 0 and rules.stats()["terms"] == 0
    assert rules.coverage()["fired"] == []


def test_without_coverage_the_arcs_are_not_counted(peano):
    peano.normalize("add(0, s(0))")
    c = peano.coverage()
    assert (c["arcs"], c["unused_arcs"], c["fired"]) == (None, None, ["add_zero", "add_succ"])


@pytest.mark.parametrize("sets, results", [
    (["fold", "simplify"], ["3", "x:int", "sum(1, 2, 3)"]),
    (["fold"], ["3", "plus(x:int, 0)", "sum(1, sum(2, 3))"]),
    ("simplify", ["plus(1, 2)", "x:int", "sum(1, 2, 3)"]),
    ([], ["plus(1, 2)", "plus(x:int, 0)", "sum(1, sum(2, 3))"]),
])
def test_rule_sets(sets, results):
    rules = ir_xfmr.compile_file(ARITH)
    assert rules.rule_sets == ["fold", "simplify"]
    assert rules.enabled_rule_sets == ["fold", "simplify"]
    rules.select_rule_sets(sets)
    expected_sets = sets.split(",") if isinstance(sets, str) else sets
    assert rules.enabled_rule_sets == expected_sets
    terms = ["plus(1, 2)", "plus(x:int, 0)", "sum(1, sum(2, 3))"]
    assert [rules.normalize(t) for t in terms] == results
    assert rules.normalize_many(terms, threads=2) == results
    assert ir_xfmr.compile_file(ARITH, rule_sets=sets).normalize_many(terms) == results


def test_an_unknown_rule_set_changes_nothing(arith):
    arith.select_rule_sets(["fold"])
    with pytest.raises(ValueError, match=r"unknown rule set 'tidy' \(the rules have fold, simplify\)"):
        arith.select_rule_sets(["fold", "tidy"])
    assert arith.enabled_rule_sets == ["fold"]
    with pytest.raises(ValueError, match="the rules have none"):
        ir_xfmr.compile_file(PEANO).select_rule_sets(["fold"])
