"""cmake --install puts the module into IR_XFMR_PYTHON_DIR under the prefix,
where it imports and finds the installed libraries by its RUNPATH."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD

PROGRAM = """
import ir_xfmr, sys
rules = ir_xfmr.compile_file(sys.argv[1])
print(ir_xfmr.__file__)
print(rules.normalize_many(["mul(s(s(0)), s(s(0)))"] * 3, threads=2))
"""


def test_the_installed_module_runs(tmp_path):
    cmake = os.environ.get("IR_XFMR_CMAKE")
    python_dir = os.environ.get("IR_XFMR_PYTHON_DIR")
    if cmake is None or python_dir is None:
        pytest.skip("run through CTest, which names the build")
    if os.path.isabs(python_dir):
        pytest.skip(f"IR_XFMR_PYTHON_DIR {python_dir} is outside a scratch prefix")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    site = prefix / python_dir
    rules = prefix / "share" / "ir_xfmr" / "peano.xfr"
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(site)
    run = subprocess.run([sys.executable, "-c", PROGRAM, str(rules)], env=environment,
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    where, results = run.stdout.splitlines()
    assert pathlib.Path(where).parent == site
    assert results == "['s(s(s(s(0))))', 's(s(s(s(0))))', 's(s(s(s(0))))']"
