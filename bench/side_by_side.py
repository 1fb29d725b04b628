#!/usr/bin/env python3
"""Compares two builds of the library benchmark by benchmark, side by side.

    bench/side_by_side.py BEFORE AFTER [options] [-- options of the benchmark programs]

BEFORE and AFTER are commits (anything git rev-parse takes) or `.` for the working tree as it
is, uncommitted changes included. Each is checked out into a worktree of its own under
build-side/ (the working tree is copied there), configured as build.sh configures the project,
with the benchmark sources of the working tree in place of its own (so both sides run the same
benchmark programs; --own-bench keeps each side's), and the benchmark programs of --bench are
built: by default bench_corpus and bench_archive_extract, the set the library's memory work is
judged on.

Then, for each round, each program of --bench in turn (--filter applies to each):
  --mode pinned (the default): both programs start at the same moment, each pinned to one core
      of --cores; the next round swaps the cores. Two programs side by side see the same
      machine, so a slow spell of a shared machine falls on both.
  --mode alternate: one program after the other, on all the cores the runner may use, the
      order swapped every round; for benchmarks that use every core (archive writing).

Each round gives, per benchmark, the ratio AFTER/BEFORE of its time (the median of its
repetitions, or its mean time per iteration). The table of each program gives the median of the
rounds' ratios with their range, and the ratio of the two sides' best times. Below 1 is faster.

A --pair SUBJECT:BASELINE (repeatable) compares each side's SUBJECT against its own BASELINE run
in the same program: per round, (AFTER's SUBJECT/BASELINE) / (BEFORE's SUBJECT/BASELINE), shown
as a row "SUBJECT / BASELINE" of the table (median and range). It shows a change to the library's
part of a time whose baseline (a codec alone, say) neither side changes. By default: the library's
extraction of the archives of files sized as a game archive's against its codec alone, v104 and
v105 (bench_archive_extract).

Compare two builds this way, not by a ratio to another benchmark of the same build: a ratio
such as "snapshot / record view" hides a loss that both share. Run it once with the same commit
on both sides (an A/A run) to see how far this machine's noise moves the figures; a difference
inside the A/A spread is no difference.

Examples:
    bench/side_by_side.py 8d51db9 . --rounds 6
    bench/side_by_side.py 8d51db9 . --bench bench_archive_extract --filter Mixed --rounds 3
    bench/side_by_side.py main . --bench bench_archive_write --mode alternate \\
        --filter 'BM_Write/.*/one_thread:0' --rounds 5
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCHES = "bench_corpus,bench_archive_extract"
PAIRS = ["BM_ExtractMixed104Library:BM_ExtractMixed104Direct", "BM_ExtractMixed105Library:BM_ExtractMixed105Direct"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def checkout(rev, work, own_bench):
    """A source tree of `rev` under `work`; its path."""
    if rev == ".":
        tree = os.path.join(work, "worktree")
        # The working tree as it is: tracked and untracked files, build folders left out.
        files = set(filter(None, git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0")))
        for dirpath, dirnames, filenames in os.walk(tree):
            dirnames[:] = [d for d in dirnames if not (dirpath == tree and d == "build-side")]
            for name in filenames:
                f = os.path.relpath(os.path.join(dirpath, name), tree)
                if f not in files:
                    os.remove(os.path.join(tree, f))  # since deleted or moved in the working tree
        for f in sorted(files):
            src, dst = os.path.join(ROOT, f), os.path.join(tree, f)
            if not os.path.isfile(src):
                continue  # deleted in the working tree
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if not os.path.exists(dst) or open(src, "rb").read() != open(dst, "rb").read():
                shutil.copy2(src, dst)
    else:
        sha = git("rev-parse", "--verify", rev + "^{commit}")
        tree = os.path.join(work, sha[:12])
        if not os.path.isdir(tree):
            git("worktree", "add", "--detach", tree, sha)
    if not own_bench:
        # The working tree's benchmark sources, so that both sides run the same program.
        bench = os.path.join(tree, "bench")
        for f in os.listdir(os.path.join(ROOT, "bench")):
            src = os.path.join(ROOT, "bench", f)
            if os.path.isfile(src):
                dst = os.path.join(bench, f)
                if not os.path.exists(dst) or open(src, "rb").read() != open(dst, "rb").read():
                    shutil.copy2(src, dst)
    return tree


def build(tree, targets, corpus):
    """The built programs by name."""
    out = os.path.join(tree, "build-side")
    run(["cmake", "-S", tree, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG", "-DORVEX_BUILD_TESTS=OFF",
         "-DORVEX_CORPUS_DIR=" + corpus], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", out, "--target", *targets], stdout=subprocess.DEVNULL)
    return {t: os.path.join(out, "bench", t) for t in targets}


def times(path):
    """Seconds per iteration by benchmark name, from Google Benchmark's JSON output."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return {}  # the program ran no benchmark (none matched the filter, or it skipped)
    with open(path) as f:
        doc = json.load(f)
    medians, iterations = {}, {}
    for b in doc.get("benchmarks", []):
        name = b.get("run_name", b["name"]).split("/repeats:")[0]
        t = b["real_time"] * scale[b.get("time_unit", "ns")]
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = t
        else:
            iterations.setdefault(name, []).append(t)
    out = {name: statistics.mean(ts) for name, ts in iterations.items()}
    out.update(medians)
    return out


def split_pair(spec, names):
    """SUBJECT, BASELINE of a --pair among these benchmark names (names may hold ':'), or None."""
    for at, c in enumerate(spec):
        if c == ":" and spec[:at] in names and spec[at + 1:] in names:
            return spec[:at], spec[at + 1:]
    return None


def start(program, args, out, core):
    cmd = [program, "--benchmark_out=" + out, "--benchmark_out_format=json", *args]
    if core is not None:
        cmd = ["taskset", "-c", str(core), *cmd]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def finish(proc, what):
    _, err = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"{what} failed ({proc.returncode}):\n{err}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--bench", default=BENCHES,
                   help=f"the benchmark programs, comma-separated, run in this order (default {BENCHES})")
    p.add_argument("--filter", help="--benchmark_filter for every program")
    p.add_argument("--pair", action="append", metavar="SUBJECT:BASELINE",
                   help="compare SUBJECT/BASELINE of the two sides (repeatable; replaces the default pairs: "
                        + ", ".join(PAIRS) + ")")
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--mode", choices=["pinned", "alternate"], default="pinned")
    p.add_argument("--cores", default="0,1", help="the two cores of --mode pinned (default 0,1)")
    p.add_argument("--own-bench", action="store_true", help="each side builds its own benchmark sources")
    p.add_argument("--work", default=os.path.join(ROOT, "build-side"), help="where the trees are built")
    p.add_argument("--corpus", default=os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus")))
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []  # options for the programs
    a = p.parse_args(argv[:len(argv) - len(extra) - (1 if "--" in argv else 0)])
    benches = [b.strip() for b in a.bench.split(",") if b.strip()]
    pairs = a.pair or PAIRS

    os.makedirs(a.work, exist_ok=True)
    sides = []
    for label, rev in (("before", a.before), ("after", a.after)):
        tree = checkout(rev, os.path.join(a.work, label) if rev == "." else a.work, a.own_bench)
        print(f"building {label} ({rev}) in {tree}", flush=True)
        sides.append(build(tree, benches, a.corpus))
    if a.before != "." and a.after != "." and git("rev-parse", a.before) == git("rev-parse", a.after):
        print("the same commit on both sides: an A/A run", flush=True)

    args = extra + ([f"--benchmark_filter={a.filter}"] if a.filter else [])
    cores = [c.strip() for c in a.cores.split(",")]
    if a.mode == "pinned" and len(cores) != 2:
        sys.exit("--cores takes two cores")
    # Per program: the rounds' ratios by benchmark, then by pair; each side's best times.
    ratios = {b: {} for b in benches}
    pair_ratios = {b: {} for b in benches}
    best = {b: [{}, {}] for b in benches}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(a.rounds):
            for bench in benches:
                outs = [os.path.join(tmp, f"{r}-{bench}-{i}.json") for i in (0, 1)]
                t0 = time.time()
                if a.mode == "pinned":
                    swap = r % 2
                    procs = [start(sides[i][bench], args, outs[i], cores[i ^ swap]) for i in (0, 1)]
                    for i in (0, 1):
                        finish(procs[i], f"{bench} {('before', 'after')[i]}")
                    order = f"before on core {cores[swap]}, after on core {cores[1 - swap]}"
                else:
                    first = r % 2
                    for i in (first, 1 - first):
                        finish(start(sides[i][bench], args, outs[i], None), f"{bench} {('before', 'after')[i]}")
                    order = ("before first", "after first")[first]
                got = [times(o) for o in outs]
                line = []
                for name in got[0]:
                    if name not in got[1]:
                        continue
                    ratio = got[1][name] / got[0][name]
                    ratios[bench].setdefault(name, []).append(ratio)
                    for i in (0, 1):
                        best[bench][i][name] = min(best[bench][i].get(name, float("inf")), got[i][name])
                    line.append(f"{name} {ratio:.3f}")
                for spec in pairs:
                    pair = split_pair(spec, got[0].keys() & got[1].keys())
                    if pair is None:
                        continue
                    s, b = pair
                    ratio = (got[1][s] / got[1][b]) / (got[0][s] / got[0][b])
                    pair_ratios[bench].setdefault(f"{s} / {b}", []).append(ratio)
                    line.append(f"{s} / {b} {ratio:.3f}")
                print(f"round {r + 1} {bench} ({order}, {time.time() - t0:.0f} s): " + ", ".join(line), flush=True)

    for bench in benches:
        print(f"\n{bench}: after/before, {a.rounds} rounds ({a.mode}); below 1 is faster")
        width = max([len(n) for n in ratios[bench]] + [len(n) for n in pair_ratios[bench]] + [9])
        print(f"{'benchmark':<{width}}  {'median':>7}  {'range':>13}  {'best/best':>9}  {'best before':>11}  {'best after':>11}")
        for name, rs in ratios[bench].items():
            before, after = best[bench][0][name], best[bench][1][name]
            print(f"{name:<{width}}  {statistics.median(rs):7.3f}  {min(rs):6.3f}-{max(rs):6.3f}  "
                  f"{after / before:9.3f}  {before * 1e3:9.1f}ms  {after * 1e3:9.1f}ms")
        for name, rs in pair_ratios[bench].items():
            print(f"{name:<{width}}  {statistics.median(rs):7.3f}  {min(rs):6.3f}-{max(rs):6.3f}")
    if a.pair:
        found = {n for b in benches for n in pair_ratios[b]}
        for spec in a.pair:
            if not any(n.replace(" / ", ":", 1) == spec for n in found):
                print(f"--pair {spec}: not both benchmarks in one program's results")


if __name__ == "__main__":
    main()
