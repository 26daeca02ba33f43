#!/usr/bin/python3
"""What the Python module costs: normalize_many over batches of terms, from
Python, against the same batches run by the module's C++ half with no
Python around it (bench/python_batch.cpp, the same pool of runners) and
against one xfmr process a batch (xfmr --rules FILE BATCH, from its start to
its exit, compiling the file and printing every result).

    /usr/bin/python3 bench/python_bench.py [--build-dir build/default]
        [--repetitions 5] [--threads 1,8] [--only peano|suite]

Workloads: the Peano file (examples/peano/peano.xfr) on 10,000 small random
terms and on 2,000 larger ones, and every program of the rule-file suite
(bench/rules/*.xfr) on its inputs at their test sizes, repeated to 2,000
terms. Every batch's results are checked to be the same three ways. Times
are medians of the repetitions; the module and python_batch are timed
after a first run that compiles a transformer for each thread. Build the
default preset first (cmake --preset default && cmake --build --preset
default).
"""

import argparse
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def numeral(n):
    return "s(" * n + "0" + ")" * n


def random_peano(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        return numeral(rng.randrange(4))
    op = rng.choice(["add", "add", "mul", "fib", "s"])
    if op == "fib":
        return f"fib({numeral(rng.randrange(8))})"
    if op == "s":
        return f"s({random_peano(rng, depth - 1)})"
    return f"{op}({random_peano(rng, depth - 1)}, {random_peano(rng, depth - 1)})"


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


def suite_terms(source):
    """A suite file's inputs at its test sizes (bench/rules/suite.h)."""
    bench, tests = {}, {}
    for line in source.splitlines():
        if not line.startswith("#"):
            break
        words = line.split()
        if words[1:2] == ["bench:"]:
            bench[words[2]] = words[3]
        elif words[1:2] == ["test:"]:
            tests[words[2]] = [int(w) for w in words[3:]]
    return [re.sub(r"\{(n|\d+)(:bin)?\}",
                   lambda m: expand(n if m[1] == "n" else int(m[1]), m[2]), bench[name])
            for name, sizes in tests.items() for n in sizes]


def workloads(only):
    if only in (None, "peano"):
        rng = random.Random(7)
        peano = ROOT / "examples" / "peano" / "peano.xfr"
        yield "peano small", peano, [random_peano(rng, 3) for _ in range(10_000)]
        yield "peano fib/mul", peano, [
            rng.choice([f"fib({numeral(rng.randrange(10, 15))})",
                        f"mul({numeral(rng.randrange(10, 30))}, {numeral(rng.randrange(10, 30))})"])
            for _ in range(2_000)]
    if only in (None, "suite"):
        for path in sorted((ROOT / "bench" / "rules").glob("*.xfr")):
            terms = suite_terms(path.read_text())
            yield path.stem, path, (terms * (2_000 // len(terms) + 1))[:2_000]


def median_time(run, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "default"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--only", choices=["peano", "suite"])
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir).resolve()
    sys.path.insert(0, str(build / "python"))
    import ir_xfmr

    batch_tool = build / "bench" / "python_batch"
    xfmr = build / "examples" / "xfmr"
    for tool in (batch_tool, xfmr):
        if not tool.exists():
            sys.exit(f"python_bench: {tool} is not built")
    thread_counts = [int(t) for t in args.threads.split(",")]

    print(f"{'workload':<14} {'terms':>6} {'rewrites':>10} {'thr':>3} {'python ms':>10} "
          f"{'C++ ms':>9} {'binding ns/term':>15} {'xfmr ms':>9} {'py/xfmr':>8}")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="python_bench."))
    for name, path, terms in workloads(args.only):
        batch = scratch / f"{name.replace(' ', '_').replace('/', '_')}.txt"
        batch.write_text("\n".join(terms) + "\n")
        rules = ir_xfmr.compile_file(path)
        expected = [f"{t}  [{p}]" for t, p in rules.normalize_many(terms, threads=1, pids=True)]
        rewrites = rules.stats()["rewrites"]

        # One xfmr process a batch, on one thread.
        def process():
            out = subprocess.run([str(xfmr), "--rules", str(path), str(batch)],
                                 capture_output=True, text=True, check=True).stdout
            return out.splitlines()
        if process() != expected:
            sys.exit(f"python_bench: xfmr and the module differ on {name}")
        process_seconds = median_time(process, args.repetitions)

        for threads in thread_counts:
            rules.normalize_many(terms, threads=threads)  # compiles the threads' transformers
            python_seconds = median_time(lambda: rules.normalize_many(terms, threads=threads,
                                                                      pids=True),
                                         args.repetitions)
            run = subprocess.run([str(batch_tool), str(path), str(batch), "--threads",
                                  str(threads), "--repetitions", str(args.repetitions + 1),
                                  "--print"], capture_output=True, text=True, check=True)
            lines = run.stdout.splitlines()
            runs = [float(re.match(r"run \d+: ([0-9.]+) seconds", line)[1])
                    for line in lines if line.startswith("run ")]
            if lines[len(runs):] != expected:
                sys.exit(f"python_bench: python_batch and the module differ on {name}")
            cpp_seconds = statistics.median(runs[1:])
            per_term = (python_seconds - cpp_seconds) / len(terms) * 1e9
            print(f"{name:<14} {len(terms):>6} {rewrites:>10} {threads:>3} "
                  f"{python_seconds * 1e3:>10.2f} {cpp_seconds * 1e3:>9.2f} {per_term:>15.0f} "
                  f"{process_seconds * 1e3:>9.2f} {python_seconds / process_seconds:>8.2f}",
                  flush=True)
    for f in scratch.iterdir():
        f.unlink()
    scratch.rmdir()


if __name__ == "__main__":
    main()
