"""Fixtures of the module's tests: the source tree, the built tools, the
example rule files compiled once, and terms made at random."""

import os
import pathlib
import random

import pytest

import ir_xfmr

SOURCE = pathlib.Path(os.environ.get("IR_XFMR_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BUILD = pathlib.Path(os.environ.get("IR_XFMR_BUILD_DIR", SOURCE / "build" / "default"))
PEANO = SOURCE / "examples" / "peano" / "peano.xfr"
ARITH = SOURCE / "examples" / "arith" / "arith.xfr"
# The interpreter's stack is small and the sanitizers' frames are large:
# the sizes of deep terms depend on the build.
SANITIZED = os.environ.get("IR_XFMR_SANITIZED") == "1"


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE


@pytest.fixture(scope="session")
def xfmr():
    path = BUILD / "examples" / "xfmr"
    if not path.exists():
        pytest.skip(f"xfmr is not built in {BUILD}")
    return path


@pytest.fixture(scope="session")
def xfc():
    path = BUILD / "compiler" / "xfc"
    if not path.exists():
        pytest.skip(f"xfc is not built in {BUILD}")
    return path


@pytest.fixture
def peano():
    return ir_xfmr.compile_file(PEANO)


@pytest.fixture
def arith():
    return ir_xfmr.compile_file(ARITH)


def numeral(n):
    return "s(" * n + "0" + ")" * n


def random_peano(rng, depth=3):
    """A term of Peano arithmetic whose normal form is a small numeral."""
    if depth == 0 or rng.random() < 0.3:
        return numeral(rng.randrange(4))
    op = rng.choice(["add", "add", "mul", "fib", "s"])
    if op == "fib":
        return f"fib({numeral(rng.randrange(8))})"
    if op == "s":
        return f"s({random_peano(rng, depth - 1)})"
    return f"{op}({random_peano(rng, depth - 1)}, {random_peano(rng, depth - 1)})"


@pytest.fixture(scope="session")
def peano_terms():
    rng = random.Random(20240611)
    return [random_peano(rng) for _ in range(10_000)]
