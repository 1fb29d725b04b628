#!/usr/bin/env python3
"""Compares two builds of the library benchmark by benchmark, side by side.

    bench/side_by_side.py BEFORE AFTER [options] [-- options of the benchmark programs]

BEFORE and AFTER are commits (anything git rev-parse takes) or `.` for the working tree as it
is, uncommitted changes included. Each is checked out into a worktree of its own under
build-side/ (the working tree is copied there), configured as build.sh configures the project,
with the benchmark sources of the working tree in place of its own (so both sides run the same
benchmark programs; --own-bench keeps each side's), and the benchmark programs of --bench are
built. --bench takes PROGRAM or PROGRAM:FILTER (a --benchmark_filter of that program's),
comma-separated; --filter replaces every program's filter. By default: all of bench_corpus and,
of bench_archive_extract, the extraction of archives whose files are sized as a game archive's
(Mixed): the set the library's decoding and memory work is judged on.

--mode abba (the default), for a machine whose cores change speed minute to minute, so that two
programs at the same moment on two cores differ by more than most changes do: each core of
--cores (default 1,2,3) runs a sequence of its own, the programs one after the other pinned to
that core: --alternations times (default 16), each program of --bench in ABBA order, BEFORE,
AFTER, AFTER, BEFORE, so that each side runs twice an alternation and a steady drift of the
core's speed falls on both alike. The cores run their sequences at the same time. Per core and
benchmark, the table gives the ratio AFTER/BEFORE of the two sides' fastest runs (min) and of
their medians, and the same over the runs of all the cores. Meanwhile each core of --aa-cores
(default 4; none for none) runs the same sequence with BEFORE's programs on both sides: its
columns (A/A) show how far the machine's noise alone moves the figures, and a difference inside
them is no difference. A line is printed as each program run ends.

The other modes run --rounds rounds (default 6), each program of --bench in turn:
  --mode pinned: both programs start at the same moment, each pinned to one of the two cores of
      --cores (default 0,1); the next round swaps the cores.
  --mode alternate: one program after the other, on all the cores the runner may use, the order
      swapped every round; for benchmarks that use every core (archive writing).
Each round gives, per benchmark, the ratio AFTER/BEFORE; the table gives the median of the
rounds' ratios with their range, and the ratio of the two sides' best times.

A program run's time of a benchmark is the median of its repetitions, or its mean time per
iteration. Below 1 is faster.

A --pair SUBJECT:BASELINE (repeatable) compares each side's SUBJECT against its own BASELINE
measured in the same program run: a row "SUBJECT / BASELINE" compares the sides' quotients
SUBJECT/BASELINE of each run as a benchmark's row compares its times. It shows a change to the
library's part of a time whose baseline (a codec alone, say) neither side changes. By default:
the library's extraction of the archives of files sized as a game archive's against its codec
alone, v104 and v105 (bench_archive_extract).

Compare two builds this way, not by a ratio to another benchmark of the same build: a ratio
such as "snapshot / record view" hides a loss that both share.

Examples. With --benchmark_repetitions=1 --benchmark_min_time=0, a run of bench_corpus times
each benchmark once, and bench_archive_extract's repetitions take one iteration each: the 2 x 16
runs of a side on each core take the place of repetitions, and the default set's 16 alternations
take about 20 minutes on three cores and an A/A core.
    bench/side_by_side.py 8d51db9 . -- --benchmark_repetitions=1 --benchmark_min_time=0
    bench/side_by_side.py 8d51db9 . --bench bench_corpus --filter 'Fit|Walk' --alternations 8 \\
        --cores 1,2 --aa-cores 3,4 -- --benchmark_repetitions=1 --benchmark_min_time=0
    bench/side_by_side.py main main --cores 1,2,3,4 --aa-cores none   # an A/A run on every core
    bench/side_by_side.py 8d51db9 . --mode pinned --rounds 6
    bench/side_by_side.py main . --bench bench_archive_write --mode alternate \\
        --filter 'BM_Write/.*/one_thread:0' --rounds 5
bench_archive_write limits the writers to one thread through the library's own worker threads;
against a tree from before them (3c3dce9 and older, whose writers ran on oneTBB), give
--own-bench.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCHES = "bench_corpus,bench_archive_extract:Mixed"
PAIRS = ["BM_ExtractMixed104Library:BM_ExtractMixed104Direct", "BM_ExtractMixed105Library:BM_ExtractMixed105Direct"]
SIDES = ("before", "after")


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
        elif own_bench:
            # Its own benchmark sources back, where an earlier run put the working tree's there.
            git("checkout", "HEAD", "--", "bench", cwd=tree)
            git("clean", "-fdq", "--", "bench", cwd=tree)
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


def parse_benches(spec):
    """(program, filter or None) of each entry of --bench."""
    out = []
    for entry in spec.split(","):
        program, _, filt = entry.strip().partition(":")
        if program:
            out.append((program, filt or None))
    return out


def parse_cores(spec):
    return [] if spec.strip().lower() in ("", "none") else [c.strip() for c in spec.split(",") if c.strip()]


def rounds(a, sides, benches, args_of, pairs):
    """--mode pinned and alternate: per program, the rounds' ratios and each side's best times."""
    cores = parse_cores(a.cores or "0,1")
    if a.mode == "pinned" and len(cores) != 2:
        sys.exit("--mode pinned takes two cores")
    names = [b for b, _ in benches]
    ratios = {b: {} for b in names}
    pair_ratios = {b: {} for b in names}
    best = {b: [{}, {}] for b in names}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(a.rounds):
            for bench, filt in benches:
                outs = [os.path.join(tmp, f"{r}-{bench}-{i}.json") for i in (0, 1)]
                t0 = time.time()
                if a.mode == "pinned":
                    swap = r % 2
                    procs = [start(sides[i][bench], args_of(filt), outs[i], cores[i ^ swap]) for i in (0, 1)]
                    for i in (0, 1):
                        finish(procs[i], f"{bench} {SIDES[i]}")
                    order = f"before on core {cores[swap]}, after on core {cores[1 - swap]}"
                else:
                    first = r % 2
                    for i in (first, 1 - first):
                        finish(start(sides[i][bench], args_of(filt), outs[i], None), f"{bench} {SIDES[i]}")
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

    for bench in names:
        print(f"\n{bench}: after/before, {a.rounds} rounds ({a.mode}); below 1 is faster")
        width = max([len(n) for n in ratios[bench]] + [len(n) for n in pair_ratios[bench]] + [9])
        print(f"{'benchmark':<{width}}  {'median':>7}  {'range':>13}  {'best/best':>9}  {'best before':>11}  {'best after':>11}")
        for name, rs in ratios[bench].items():
            before, after = best[bench][0][name], best[bench][1][name]
            print(f"{name:<{width}}  {statistics.median(rs):7.3f}  {min(rs):6.3f}-{max(rs):6.3f}  "
                  f"{after / before:9.3f}  {before * 1e3:9.1f}ms  {after * 1e3:9.1f}ms")
        for name, rs in pair_ratios[bench].items():
            print(f"{name:<{width}}  {statistics.median(rs):7.3f}  {min(rs):6.3f}-{max(rs):6.3f}")
    return {n for b in names for n in pair_ratios[b]}


def abba(a, sides, benches, args_of, pairs):
    """--mode abba: the sequences of all cores at once, then a table per program."""
    cores = parse_cores(a.cores or "1,2,3")
    aa_cores = parse_cores(a.aa_cores)
    if not cores:
        sys.exit("--cores names no core")
    if len(set(cores + aa_cores)) != len(cores) + len(aa_cores):
        sys.exit("--cores and --aa-cores name a core twice")
    runs = []  # (core, A/A, program, side, times by benchmark)
    failed = []
    lock = threading.Lock()
    t0 = time.time()
    total = a.alternations * len(benches) * 4

    def sequence(core, aa, tmp):
        programs = (sides[0], sides[0]) if aa else sides
        label = f"core {core}" + (" A/A" if aa else "")
        n = 0
        for k in range(a.alternations):
            for bench, filt in benches:
                for i in (0, 1, 1, 0):
                    if failed:
                        return
                    n += 1
                    out = os.path.join(tmp, f"{core}-{n}.json")
                    started = time.time()
                    proc = start(programs[i][bench], args_of(filt), out, core)
                    _, err = proc.communicate()
                    side = ("before", "before, second side")[i] if aa else SIDES[i]
                    with lock:
                        if proc.returncode != 0:
                            failed.append(f"{label}: {bench} {side} failed ({proc.returncode}):\n{err}")
                            return
                        runs.append((core, aa, bench, i, times(out)))
                        elapsed = int(time.time() - t0)
                        print(f"[{elapsed // 60:3d}:{elapsed % 60:02d}] {label}: {bench} {side}, "
                              f"run {n}/{total} (alternation {k + 1}): {time.time() - started:.1f} s", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        threads = [threading.Thread(target=sequence, args=(c, aa, tmp), daemon=True)
                   for c, aa in [(c, False) for c in cores] + [(c, True) for c in aa_cores]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if failed:
        sys.exit("\n".join(failed))

    found = set()
    for bench, _ in benches:
        groups = [(f"core {c}", [r for r in runs if r[0] == c and not r[1] and r[2] == bench]) for c in cores]
        if len(cores) > 1:
            groups.append(("all cores", [r for r in runs if not r[1] and r[2] == bench]))
        groups += [(f"A/A core {c}", [r for r in runs if r[0] == c and r[1] and r[2] == bench]) for c in aa_cores]
        if len(aa_cores) > 1:
            groups.append(("A/A all", [r for r in runs if r[1] and r[2] == bench]))
        # A row: its name, how one run gives its figure, and whether it is a benchmark's time.
        names = sorted({n for r in runs if r[2] == bench for n in r[4]})
        rows = [(n, lambda t, n=n: t.get(n), True) for n in names]
        for spec in pairs:
            pair = split_pair(spec, set(names))
            if pair is not None:
                s, b = pair
                rows.append((f"{s} / {b}", lambda t, s=s, b=b: t[s] / t[b] if s in t and b in t else None, False))
                found.add(f"{s} / {b}")
        if not rows:
            print(f"\n{bench}: no benchmark ran")
            continue

        def figures(group, row):
            """(min ratio, median ratio) of a row in a group of runs, or None."""
            values = [[v for r in group if r[3] == i for v in [row(r[4])] if v is not None] for i in (0, 1)]
            if not values[0] or not values[1]:
                return None
            return (min(values[1]) / min(values[0]),
                    statistics.median(values[1]) / statistics.median(values[0]))

        alternations = a.alternations
        print(f"\n{bench}: after/before, {alternations} ABBA alternation{'s' * (alternations != 1)} on each core "
              f"({2 * alternations} runs a side); min: the ratio of the fastest runs, median: of the medians; "
              "below 1 is faster")
        width = max([len(name) for name, _, _ in rows] + [len("benchmark")])
        print(f"{'':<{width}}" + "".join(f"  {label:^15}" for label, _ in groups) + f"  {'fastest':>9}")
        print(f"{'benchmark':<{width}}" + "  {:>7} {:>7}".format("min", "median") * len(groups)
              + f"  {'before':>9}")
        main_runs = [r for r in runs if not r[1] and r[2] == bench and r[3] == 0]
        for name, row, timed in rows:
            cells = []
            for _, group in groups:
                f = figures(group, row)
                cells.append("  {:7.3f} {:7.3f}".format(*f) if f else f"  {'-':>7} {'-':>7}")
            fastest = [v for r in main_runs for v in [r[4].get(name)] if v is not None]
            tail = f"  {min(fastest) * 1e3:7.1f}ms" if fastest and timed else ""
            print(f"{name:<{width}}" + "".join(cells) + tail)
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--bench", default=BENCHES,
                   help=f"the benchmark programs, PROGRAM[:FILTER] comma-separated, run in this order "
                        f"(default {BENCHES})")
    p.add_argument("--filter", help="--benchmark_filter for every program, in place of their own")
    p.add_argument("--pair", action="append", metavar="SUBJECT:BASELINE",
                   help="compare SUBJECT/BASELINE of the two sides (repeatable; replaces the default pairs: "
                        + ", ".join(PAIRS) + ")")
    p.add_argument("--mode", choices=["abba", "pinned", "alternate"], default="abba")
    p.add_argument("--alternations", type=int, default=16, help="ABBA groups on each core (--mode abba)")
    p.add_argument("--cores", help="the cores, comma-separated: one sequence each (--mode abba, default 1,2,3), "
                                   "or the two of --mode pinned (default 0,1)")
    p.add_argument("--aa-cores", default="4",
                   help="cores that run BEFORE against itself beside (--mode abba; default 4, none for none)")
    p.add_argument("--rounds", type=int, default=6, help="rounds of --mode pinned and alternate")
    p.add_argument("--own-bench", action="store_true", help="each side builds its own benchmark sources")
    p.add_argument("--work", default=os.path.join(ROOT, "build-side"), help="where the trees are built")
    p.add_argument("--corpus", default=os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus")))
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []  # options for the programs
    a = p.parse_args(argv[:len(argv) - len(extra) - (1 if "--" in argv else 0)])
    benches = parse_benches(a.bench)
    if not benches:
        sys.exit("--bench names no program")
    programs = list(dict.fromkeys(b for b, _ in benches))
    pairs = a.pair or PAIRS

    os.makedirs(a.work, exist_ok=True)
    sides = []
    for label, rev in zip(SIDES, (a.before, a.after)):
        tree = checkout(rev, os.path.join(a.work, label) if rev == "." else a.work, a.own_bench)
        print(f"building {label} ({rev}) in {tree}", flush=True)
        sides.append(build(tree, programs, a.corpus))
    if a.before != "." and a.after != "." and git("rev-parse", a.before) == git("rev-parse", a.after):
        print("the same commit on both sides: an A/A run", flush=True)

    def args_of(filt):
        filt = a.filter or filt
        return extra + ([f"--benchmark_filter={filt}"] if filt else [])

    found = (abba if a.mode == "abba" else rounds)(a, sides, benches, args_of, pairs)
    for spec in a.pair or []:
        if not any(n.replace(" / ", ":", 1) == spec for n in found):
            print(f"--pair {spec}: not both benchmarks in one program's results")


if __name__ == "__main__":
    main()
