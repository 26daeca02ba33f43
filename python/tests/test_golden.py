"""The golden inputs of xfmr through the module: every normal form with its
PID, and every failing line with its place and reason, as xfmr prints them
(tests/golden/NAME.out and NAME.err)."""

import re
import shlex

import pytest

import ir_xfmr
from conftest import SOURCE

GOLDEN = SOURCE / "tests" / "golden"
# The golden files whose options the module has too.
NAMES = [
    "arith_fold", "arith_no_rule_sets", "arith_rules", "arith_simplify", "bad_lines",
    "line_endings", "line_failures", "peano_terms", "rules_boolean", "rules_builtins",
    "rules_builtins_library", "rules_builtins_sets", "rules_classes", "rules_conditions",
    "rules_conditions_library", "rules_conditions_runs", "rules_conditions_sets",
    "rules_expressions", "rules_lists", "rules_lists_no_sets", "rules_lists_sets",
    "rules_nesting_limit", "rules_priority", "rules_priority_sets", "rules_rewrite_limit",
    "rules_rewrite_limit_library", "rules_sequences", "stack_size",
]
# The module names its own options where xfmr's messages name xfmr's, and a
# batch's items are terms rather than lines.
MESSAGES = [("(--max-memory)", "(max_memory)"), ("(--no-type-check accepts it)",
            "(type_check=False accepts it)"), ("raise --stack-size", "raise stack_size"),
            ("in the line", "in the term")]
SYMBOL = re.compile(r"#(?:[A-Za-z_][A-Za-z0-9_']*|`(?:[^`]|``)*`)[ \t]*:")


def is_term(line):
    """Whether xfmr reads the line as a term: not blank, and not a comment
    (a first '#' that does not begin a symbol constant)."""
    text = line.rstrip("\r").lstrip(" \t\v\f")
    return text != "" and (not text.startswith("#") or SYMBOL.match(text) is not None)


def read_case(name):
    """The rules, options and terms (with their line numbers) of a golden input."""
    lines = (GOLDEN / f"{name}.in").read_bytes().decode().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    argv = shlex.split(lines[0][2:]) if lines[0].startswith("#!") else []
    rules, transformer, options = None, "arith", {"engine": "engine", "type_check": True}
    i = 0
    while i < len(argv):
        arg, value = argv[i], argv[i + 1] if i + 1 < len(argv) else None
        if arg == "--rules":
            rules, i = GOLDEN / value, i + 1
        elif arg == "--transformer":
            transformer, i = value, i + 1
        elif arg in ("--rule-sets", "--max-rewrites", "--max-memory", "--stack-size"):
            options[arg], i = value, i + 1
        elif arg.startswith("--rule-sets="):
            options["--rule-sets"] = arg.split("=", 1)[1]
        elif arg.startswith("--max-memory"):
            options["--max-memory"], i = value, i + 1
        elif arg == "--engine=library":
            options["engine"] = "library"
        elif arg == "--no-type-check":
            options["type_check"] = False
        else:
            assert arg == "@IN@", f"{name}: option {arg} is not handled here"
        i += 1
    terms = [(number, line) for number, line in enumerate(lines, 1) if is_term(line)]
    return rules, transformer, options, terms


def size(text):
    return int(text[:-1]) << {"K": 10, "M": 20, "G": 30}[text[-1]] if text[-1] in "KMG" else int(text)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("batch", [False, True], ids=["single", "batch"])
def test_golden_results_and_errors(name, batch, monkeypatch):
    rules_file, transformer, options, terms = read_case(name)
    # xfmr runs a built-in transformer in the library, a rule file in the engine.
    if rules_file is None:
        rules_file = SOURCE / "examples" / transformer / f"{transformer}.xfr"
        options["engine"] = "library"
    rules = ir_xfmr.compile_file(rules_file, engine=options["engine"],
                                 type_check=options["type_check"])
    if "--rule-sets" in options:
        rules.select_rule_sets(options["--rule-sets"])
    if "--max-rewrites" in options:
        rules.max_rewrites = size(options["--max-rewrites"])
    if "--max-memory" in options:
        rules.max_memory = size(options["--max-memory"])
    if "--stack-size" in options:
        rules.stack_size = size(options["--stack-size"])

    outputs, errors = [], []
    if batch:
        results = rules.normalize_many([text for _, text in terms], threads=4, pids=True,
                                       errors="return", file=f"{name}.in")
    else:
        results = []
        for _, text in terms:
            try:
                r = rules.evaluate(text)
                results.append((r.term, r.pid_name))
            except ir_xfmr.TermError as e:
                results.append(e)
    for (number, _), result in zip(terms, results):
        if isinstance(result, ir_xfmr.TermError):
            outputs.append(f"{number}: error")
            errors.append(f"{name}.in:{number}:{result.column}: error: {result.message}")
        else:
            outputs.append(f"{result[0]}  [{result[1]}]")

    assert outputs == (GOLDEN / f"{name}.out").read_text().splitlines()
    err = GOLDEN / f"{name}.err"
    expected = []
    for line in err.read_text().splitlines() if err.exists() else []:
        if line.startswith(f"{name}.in:"):
            for theirs, ours in MESSAGES:
                line = line.replace(theirs, ours)
            expected.append(line)
    assert errors == expected
