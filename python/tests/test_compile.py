"""Compiling rule files: what a Rules object says about them, and the
compiler's diagnostics as CompileError."""

import re
import subprocess

import pytest

import ir_xfmr
from conftest import ARITH, PEANO


def test_compile_file_and_text_give_the_same_rules():
    from_file = ir_xfmr.compile_file(PEANO)
    from_text = ir_xfmr.compile(PEANO.read_text(), file="peano.xfr")
    assert from_file.file == str(PEANO)
    assert from_text.file == "peano.xfr"
    assert from_file.source == from_text.source == PEANO.read_text()
    assert from_file.rules == from_text.rules == [
        "add_zero", "add_succ", "mul_zero", "mul_succ", "fib_zero", "fib_one", "fib_succ"]
    assert from_file.stats()["pids"] == from_text.stats()["pids"]
    assert from_file.engine == "engine" and from_file.engine_note is None
    assert from_file.diagnostics == []


@pytest.mark.parametrize("source, errors", [
    ("rule x: f(x) => y",
     [(1, 17, "`y` is neither a declared constant nor a variable bound by the pattern")]),
    ("constant f : fun(int, int)\nrule r: f(x, _y) => x",
     [(2, 9, "`f` takes 1 argument, given 2")]),
    ("constant f\nrule r: f(x => x",
     [(2, 13, "expected `,` or `)`, found `=>`")]),
    ("constant a\nrule r: a => a\nrule r: a => a",
     [(2, 9, "a rule's pattern must be an application"),
      (3, 6, "duplicate rule name `r` (first at 2:6)"),
      (3, 9, "a rule's pattern must be an application")]),
])
def test_compile_errors_carry_every_diagnostic_with_its_place(source, errors):
    with pytest.raises(ir_xfmr.CompileError) as caught:
        ir_xfmr.compile(source, file="bad.xfr")
    e = caught.value
    assert [(d.line, d.column, d.message) for d in e.diagnostics] == errors
    assert all(d.file == "bad.xfr" and d.severity == "error" for d in e.diagnostics)
    first = errors[0]
    assert (e.file, e.line, e.column, e.message) == ("bad.xfr",) + first
    assert str(e).splitlines() == [f"bad.xfr:{l}:{c}: error: {m}" for l, c, m in errors]
    assert isinstance(e, ir_xfmr.Error)


def test_warnings_of_a_file_that_compiles():
    rules = ir_xfmr.compile("constant f\nrule a: f(x) => x\nrule b: f(1) => 2", file="w.xfr")
    (warning,) = rules.diagnostics
    assert (warning.severity, warning.file, warning.line, warning.column) == ("warning", "w.xfr", 3, 9)
    assert warning.text == ("w.xfr:3:9: warning: rule `b` can never fire: "
                            "rule `a` (line 2) comes first wherever it applies")
    assert rules.normalize("f(1)") == "1"


@pytest.mark.parametrize("path", [
    "tests/golden/rules_error_broken.xfr", "tests/golden/rules_error_shape.xfr",
    "tests/golden/rules_priority.xfr", "examples/rules/classes.xfr", "examples/peano/peano.xfr",
])
def test_diagnostics_are_those_xfc_check_prints(path, source_dir, xfc, monkeypatch):
    monkeypatch.chdir(source_dir)
    checked = subprocess.run([str(xfc), "check", path], capture_output=True, text=True)
    expected = [line for line in (checked.stdout + checked.stderr).splitlines()
                if re.match(r"[^:]+:\d+:\d+: (error|warning): ", line)]
    try:
        rules = ir_xfmr.compile_file(path)
        diagnostics, failed = rules.diagnostics, False
    except ir_xfmr.CompileError as e:
        diagnostics, failed = e.diagnostics, True
    assert [d.text for d in diagnostics] == expected
    assert failed == (checked.returncode != 0)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        ir_xfmr.compile_file(tmp_path / "none.xfr")


@pytest.mark.parametrize("options, complaint", [
    ({"engine": "fast"}, "engine must be"),
    ({"step": "sparse"}, "step must be"),
    ({"stack_size": 4096}, "stack_size must be at least"),
    ({"rule_sets": ["tidy"]}, "unknown rule set 'tidy'"),
])
def test_bad_options_are_value_errors(options, complaint):
    with pytest.raises(ValueError, match=complaint):
        ir_xfmr.compile_file(ARITH, **options)


@pytest.mark.parametrize("options, engine, step", [
    ({}, "engine", "dense"),
    ({"engine": "library"}, "library", "dense"),
    ({"coverage": True}, "library", "dense"),
    ({"step": "hashed"}, "engine", "hashed"),
])
def test_options_choose_what_runs(options, engine, step):
    rules = ir_xfmr.compile_file(PEANO, **options)
    stats = rules.stats()
    assert (rules.engine, stats["engine"], stats["step_table"]) == (engine, engine, step)
    assert rules.normalize("mul(s(s(0)), s(s(s(0))))") == "s(s(s(s(s(s(0))))))"


def test_a_file_that_the_engine_leaves_to_the_library(source_dir):
    rules = ir_xfmr.compile_file(source_dir / "examples" / "rules" / "sequences.xfr")
    assert rules.engine == "library"
    assert "sequence variable" in rules.engine_note
    assert rules.normalize("trim(1, 0, 0)") == "trim(1)"
