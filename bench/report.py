#!/usr/bin/env python3
"""Runs the benchmark a few times and reports, per workload, ns/op for every
map (the median of the runs) and zulchash's ratios to the best C++ map and to
the best C table, against the kernel-style chained table cell by cell, memory
per slot and per entry, and charts both rankings.

usage: report.py BENCH_BINARY OUT_DIR [--quick] [--rounds N] [--from DIR]
                 [--native BINARY] [--kernel BINARY] [--publish DOCS_MD DOCS_PNG]
Writes OUT_DIR/report.md, OUT_DIR/results-K.json (one per run) and
OUT_DIR/ratios.png.  --from DIR reuses the results-K.json of an earlier run.
--native and --kernel add the -march=native build and the build with the
kernel's scalar path (CHASH_NO_SIMD), run with --core in each round right
after the main (baseline x86-64) build, into results-native-K.json and
results-kernel-K.json; each is reported on its own, against its own
floor and peers from the same process.
--publish also writes the results into DOCS_MD between its two result
markers and the chart to DOCS_PNG.
"""
import json
import math
import os
import pathlib
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from collections import defaultdict

CPP_PEERS = ["absl::flat_hash_map", "boost::unordered_flat_map", "tsl::robin_map",
             "ska::flat_hash_map", "google::dense_hash_map", "std::unordered_map"]
C_PEERS = ["kernel-hlist", "uthash", "GHashTable", "Judy"]
ZUL = ["zulchash", "zulchash-c"]
# bench/floor.h: the layout's floor, not ranked; the floor of a cell is the
# fastest of the variants up to AVX2 that ran in it.  floor-avx512 is
# shown beside them but is not the floor: zulchash's baseline and kernel
# builds cannot use it, and no goal is set against it.
FLOORS = ["floor-loop", "floor-word", "floor-sse2", "floor-avx2", "floor-home", "floor-avx512"]
FLOOR_OF = [f for f in FLOORS if f != "floor-avx512"]
# floor-call: floor-avx2's probe behind a call as the C functions', the
# least the exported pair costs; shown beside the C functions, not a floor.
CALL_FLOOR = "floor-call"
NOT_RANKED = set(FLOORS) | {CALL_FLOOR}
# The goals against the floor, per insert, hit and miss cell at the goal
# loads: the C++ interface within 1.15 times it, the C functions within 1.3.
GOAL_CPP, GOAL_C = 1.15, 1.3
KERNEL = "kernel-hlist"
ORDER = {"insert": 0, "hit": 1, "miss": 2, "churn": 3}
GOAL_LOADS = ("0.50", "0.75")
BEGIN, END = "<!-- results begin -->", "<!-- results end -->"


def arg(flag, default=None, count=1):
    if flag not in sys.argv:
        return default
    i = sys.argv.index(flag)
    return sys.argv[i + 1] if count == 1 else sys.argv[i + 1:i + 1 + count]


binary, out = sys.argv[1], pathlib.Path(sys.argv[2])
quick = "--quick" in sys.argv
rounds = int(arg("--rounds", "5" if quick else "3"))
source = pathlib.Path(arg("--from")) if arg("--from") else None
publish = arg("--publish", count=2)
out.mkdir(parents=True, exist_ok=True)
mode = ["--quick"] if quick else []
extra = [(name, arg(f"--{name}")) for name in ("native", "kernel") if arg(f"--{name}")]

started = time.time()
load_before = os.getloadavg()
if source is None:
    for old in out.glob("results-*.json"):
        old.unlink()
    for k in range(rounds):
        for name, path, flags in [("", binary, [])] + [(f"{n}-", b, ["--core"]) for n, b in extra]:
            done = subprocess.run([path, *mode, *flags, f"--benchmark_out={out / f'results-{name}{k}.json'}",
                                   "--benchmark_out_format=json"], capture_output=True, text=True)
            if done.returncode:
                sys.exit(f"{path} failed:\n{done.stderr}")
    source = out
load_after = os.getloadavg()
elapsed = time.time() - started
runs = [json.loads(p.read_text()) for p in sorted(source.glob("results-[0-9]*.json"))]
extra_runs = {n: [json.loads(p.read_text()) for p in sorted(source.glob(f"results-{n}-[0-9]*.json"))]
              for n in ("native", "kernel")}
extra_runs = {n: r for n, r in extra_runs.items() if r}
if not runs:
    sys.exit(f"no results-*.json in {source}")
memory = subprocess.run([binary, "--memory", *mode], check=True, capture_output=True, text=True).stdout
stats = subprocess.run([binary, "--stats"], check=True, capture_output=True, text=True).stdout

def parse(runs):
    """per_run[k][workload][map] = ns/op with workload = (shape, bits, load, op),
    and the unranked cells: random reads, find_many(), the hit's reads."""
    per_run = []
    baseline = defaultdict(list)   # (bits, bytes) -> ns/read per run
    batched = defaultdict(list)    # (shape, bits, load) -> zulchash find_many ns/op per run
    reads = defaultdict(list)      # (shape, bits, load) -> a hit's loads alone, ns/op per run
    for run in runs:
        cells = defaultdict(dict)
        for b in run["benchmarks"]:
            if b.get("error_occurred"):
                sys.exit(f"{b['name']}: {b.get('error_message')}")
            parts = b["name"].split("/")
            per_op = 1e9 / b["items_per_second"]
            if parts[0] == "baseline":
                baseline[(int(parts[2]), int(parts[3]))].append(per_op)
                continue
            name, shape, bits, load, op = parts[:5]
            if op == "hit-batched":
                batched[(shape, int(bits), load)].append(per_op)
                continue
            if op == "hit-reads":
                reads[(shape, int(bits), load)].append(per_op)
                continue
            cells[(shape, int(bits), load, op)][name] = per_op
        per_run.append(cells)
    ns = {w: {m: statistics.median(r[w][m] for r in per_run) for m in per_run[0][w]} for w in per_run[0]}
    return per_run, ns, baseline, batched, reads


per_run, ns, baseline, batched, reads = parse(runs)
workloads = sorted(ns, key=lambda w: (w[0], w[1], w[2], ORDER[w[3]]))
spread = [(max(r[w][m] for r in per_run) - min(r[w][m] for r in per_run)) / ns[w][m]
          for w in workloads for m in ns[w]] if len(per_run) > 1 else [0.0]


def label(w):
    return f"{w[0]} 2^{w[1]} {w[2]} {w[3]}"


def best(row, peers):
    return min(peers, key=lambda m: row[m])


def geomean(xs):
    return math.exp(sum(map(math.log, xs)) / len(xs)) if xs else float("nan")


def ratios(cells, who, peers, loads=None):
    return [(w, cells[w][who] / cells[w][best(cells[w], peers)]) for w in workloads
            if loads is None or w[2] in loads]


def floor_of(row):
    """The layout's floor in a cell: the fastest of the bare probes up to AVX2 that ran."""
    have = [row[f] for f in FLOOR_OF if f in row]
    return min(have) if have else None


def floor_name(row):
    return min((f for f in FLOOR_OF if f in row), key=lambda f: row[f]).removeprefix("floor-")


def goal_cells(cells):
    """The cells the goals against the floor are set on: insert, hit, miss at the goal loads."""
    return sorted((w for w in cells if w[2] in GOAL_LOADS and w[3] != "churn" and floor_of(cells[w])),
                  key=lambda w: (w[0], w[1], w[2], ORDER[w[3]]))


def goals_met(cells):
    """How many goal cells meet each goal: (C++, C, cells)."""
    ws = goal_cells(cells)
    return (sum(cells[w]["zulchash"] / floor_of(cells[w]) <= GOAL_CPP for w in ws),
            sum(cells[w]["zulchash-c"] / floor_of(cells[w]) <= GOAL_C for w in ws), len(ws))


def pct(sorted_xs, q):
    return sorted_xs[min(len(sorted_xs) - 1, int(q * len(sorted_xs)))]


cpu = "unknown CPU"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
affinity = sorted(os.sched_getaffinity(0))
sizes = sorted({w[1] for w in workloads})
loads = sorted({w[2] for w in workloads})

L = []
def ops_at(bits):
    return next(b["iterations"] for b in runs[0]["benchmarks"] if f"/{bits}/" in b["name"] and "/hit/" in b["name"]) * 256


took = (f" Took {elapsed:.0f} s; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after."
        if arg("--from") is None else "")
L += ["## How this run was made", "",
      f"{'Quick' if quick else 'Full'} run ({', '.join(f'2^{b}' for b in sizes)} slots, loads "
      f"{', '.join(loads)}), {len(per_run)} run{'s' if len(per_run) > 1 else ''} of the whole benchmark, "
      "each cell the median of the runs; operations per lookup or churn cell and run: "
      + ", ".join(f"{ops_at(b)} at 2^{b}" for b in sizes)
      + f". {cpu}, {os.cpu_count()} CPUs, pinned to CPU {','.join(map(str, affinity))}; "
      f"{compiler}; one thread.{took}", ""]
if len(per_run) > 1:
    s = sorted(spread)
    rs = []
    for w in workloads:
        r = [c[w]["zulchash"] / c[w][best(c[w], CPP_PEERS)] for c in per_run]
        rs.append((max(r) - min(r)) / statistics.median(r))
    rs.sort()
    L += [f"Noise: the spread of a cell's time across the runs ((max - min) / median) is "
          f"{100 * pct(s, 0.5):.0f}% at the median cell, {100 * pct(s, 0.9):.0f}% at the 90th percentile, "
          f"{100 * s[-1]:.0f}% at most; of zulchash's ratio to the best C++ map, {100 * pct(rs, 0.5):.0f}% "
          f"at the median cell and {100 * pct(rs, 0.9):.0f}% at the 90th percentile. The medians "
          "and the geometric means are much steadier (per-run range below).", ""]

# The summary: zulchash's two ways in against each ranking.
L += ["## Summary", "",
      "Ratio = zulchash's ns/op divided by the best map's of the ranking in that workload (below 1: "
      "zulchash is faster). \"Goal loads\" are 0.5 and 0.75; \"all loads\" adds 0.9. "
      "Per-run range: the same geomean computed in each run separately.", "",
      "| zulchash via | against | geomean, goal loads | per-run range | geomean, all loads | "
      "max, goal loads | max, all loads | at or below 1 |",
      "|---|---|---:|---:|---:|---:|---:|---:|"]
summary = {}
for who in ZUL:
    for rank, peers in (("best C++ map", CPP_PEERS), ("best C table", C_PEERS), (KERNEL, [KERNEL])):
        goal = ratios(ns, who, peers, GOAL_LOADS)
        every = ratios(ns, who, peers)
        per = [geomean([r for _, r in ratios(c, who, peers, GOAL_LOADS)]) for c in per_run]
        gmax, amax = max(goal, key=lambda x: x[1]), max(every, key=lambda x: x[1])
        wins = sum(r <= 1.0 for _, r in every)
        summary[(who, rank)] = geomean([r for _, r in goal])
        L.append(f"| {'C++ interface' if who == 'zulchash' else 'C functions'} | {rank} | "
                 f"**{geomean([r for _, r in goal]):.2f}** | {min(per):.2f}–{max(per):.2f} | "
                 f"{geomean([r for _, r in every]):.2f} | {gmax[1]:.2f} ({label(gmax[0])}) | "
                 f"{amax[1]:.2f} ({label(amax[0])}) | {wins} of {len(every)} |")

# The goals against the floor, cell by cell, in the main build.
gcells = goal_cells(ns)
if gcells:
    cpp_met, c_met, total = goals_met(ns)
    L += ["", "## Against the floor: the goals, cell by cell", "",
          f"zulchash's ns/op over the layout's floor (the fastest bare probe up to AVX2 in the cell, "
          f"bench/floor.h) at loads 0.5 and 0.75, main build: the C++ interface is to be within "
          f"{GOAL_CPP}x, the C functions within {GOAL_C}x. Met: C++ in **{cpp_met} of {total}** cells, "
          f"C in **{c_met} of {total}**.", "",
          "| workload | floor | variant | zulchash | C++ / floor | met | zulchash-c | C / floor | met | "
          "floor-call | C / floor-call |",
          "|---|---:|---|---:|---:|---|---:|---:|---|---:|---:|"]
    for w in gcells:
        r = ns[w]
        fl = floor_of(r)
        cr, cc = r["zulchash"] / fl, r["zulchash-c"] / fl
        call = (f"{r[CALL_FLOOR]:.1f} | {r['zulchash-c'] / r[CALL_FLOOR]:.2f}" if CALL_FLOOR in r
                else " | ")
        L.append(f"| {label(w)} | {fl:.1f} | {floor_name(r)} | {r['zulchash']:.1f} | **{cr:.2f}** | "
                 f"{'yes' if cr <= GOAL_CPP else 'no'} | {r['zulchash-c']:.1f} | **{cc:.2f}** | "
                 f"{'yes' if cc <= GOAL_C else 'no'} | {call} |")

    # The floor is the fastest probe of each cell, and a different probe in
    # different cells: how near any one probe comes to it everywhere.
    probes = [f for f in FLOOR_OF + ["zulchash", "zulchash-c", CALL_FLOOR]
              if all(f in ns[w] for w in gcells)]
    sizes_g = sorted({w[1] for w in gcells})
    L += ["", "### Any one probe against the floor", "",
          "Each probe's ns/op over the floor of the same goal cells (the fastest bare probe of each "
          "cell), all cells and by table size: geomean and max; the cells within "
          f"{GOAL_CPP} times. The floor was "
          + ", ".join(f"{n} in {c}" for c, n in sorted(
              ((sum(floor_name(ns[w]) == n for w in gcells), n) for n in
               {floor_name(ns[w]) for w in gcells}), reverse=True))
          + f" of the {len(gcells)} cells.", "",
          "| probe | geomean | max | within " + f"{GOAL_CPP} | "
          + " | ".join(f"2^{b} geomean, max" for b in sizes_g) + " |",
          "|---|---:|---:|---:|" + "---:|" * len(sizes_g)]
    for f in probes:
        rs = [(w, ns[w][f] / floor_of(ns[w])) for w in gcells]
        worst = max(rs, key=lambda x: x[1])
        by = []
        for b in sizes_g:
            rb = [r for w, r in rs if w[1] == b]
            by.append(f"{geomean(rb):.2f}, {max(rb):.2f}")
        L.append(f"| {f} | {geomean([r for _, r in rs]):.2f} | {worst[1]:.2f} ({label(worst[0])}) | "
                 f"{sum(r <= GOAL_CPP for _, r in rs)} of {len(rs)} | " + " | ".join(by) + " |")
    L.append("")
    for b in sizes_g:
        wb = [w for w in gcells if w[1] == b]
        best_one = min((max(ns[w][f] / floor_of(ns[w]) for w in wb), f) for f in FLOOR_OF
                       if all(f in ns[w] for w in wb))
        L.append(f"- At 2^{b}, the bare probe nearest the floor in its worst cell is {best_one[1]}, "
                 f"at most {best_one[0]:.2f} times it.")

# The layout's floor against the peers: cells where even the bare probes are behind.
fcells = [w for w in workloads if w[2] in GOAL_LOADS and floor_of(ns[w])]
if fcells:
    L += ["", "## The layout's floor", "",
          "The fastest of the bare probes over zulchash's own block (bench/floor.h) in each cell: zulchash's "
          "hash and linear probing over the bitmaps, keys and values, with no checks and nothing tidied "
          "(floor-loop, floor-word, floor-sse2, floor-avx2, floor-home; floor-avx512 is shown with them but is not the "
          "floor: see docs/benchmark.md). Churn has "
          "no floor: it needs the tombstones. Ratio = floor / best map of the ranking, at the goal loads; "
          "zulchash's own ratio on the same cells beside it, and zulchash / floor.", "",
          "| cells | against | floor geomean | floor max | floor above 1.5 | floor above 3 | "
          "zulchash geomean | zulchash max | zulchash / floor | zulchash-c / floor |",
          "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for rank, peers in (("best C++ map", CPP_PEERS), (KERNEL, [KERNEL])):
        for op in ("insert", "hit", "miss", "all three"):
            cs = [w for w in fcells if op == "all three" or w[3] == op]
            if rank == KERNEL:
                cs = [w for w in cs if w[1] >= 16]
            if not cs:
                continue
            fr = [(w, floor_of(ns[w]) / ns[w][best(ns[w], peers)]) for w in cs]
            zr = [(w, ns[w]["zulchash"] / ns[w][best(ns[w], peers)]) for w in cs]
            fm, zm = max(fr, key=lambda x: x[1]), max(zr, key=lambda x: x[1])
            zf = geomean([ns[w]["zulchash"] / floor_of(ns[w]) for w in cs])
            cf = geomean([ns[w]["zulchash-c"] / floor_of(ns[w]) for w in cs])
            where = "" if rank != KERNEL else ", 2^16 and up"
            L.append(f"| {op}{where} ({len(cs)}) | {rank} | {geomean([r for _, r in fr]):.2f} | "
                     f"{fm[1]:.2f} ({label(fm[0])}) | {sum(r > 1.5 for _, r in fr)} | "
                     f"{sum(r > 3 for _, r in fr)} | {geomean([r for _, r in zr]):.2f} | "
                     f"{zm[1]:.2f} ({label(zm[0])}) | {zf:.2f} | {cf:.2f} |")

    # Each floor variant in each cell, and which was the floor.
    ran = [f for f in FLOORS if any(f in ns[w] for w in workloads)]
    L += ["", "### The floor's variants", "",
          "ns/op of each bare probe (median of the runs), every load; the floor is the fastest up to AVX2. "
          "Hit-reads: the loads a hit needs at random home slots of the same block, summed, with no probe "
          "(the valid map's word and the key, and the value in a map).", "",
          "| workload | " + " | ".join(ran) + " | floor | hit-reads |",
          "|---|" + "---:|" * len(ran) + "---|---:|"]
    for w in workloads:
        row = ns[w]
        if not floor_of(row):
            continue
        rd = reads.get((w[0], w[1], w[2])) if w[3] == "hit" else None
        L.append(f"| {label(w)} | " + " | ".join(f"{row[f]:.1f}" if f in row else "" for f in ran)
                 + f" | {floor_name(row)} | " + (f"{statistics.median(rd):.1f} |" if rd else " |"))

# Per workload, each ranking in its own table.
for title, peers, more in (("against the C++ maps", CPP_PEERS, True), ("against the C tables", C_PEERS, False)):
    L += ["", f"## ns per operation, {title}", "",
          "Median ns/op (lower is better); ratio = zulchash / best of this table's peers."
          + (" Random read: one independent random 8-byte read from an array of the table's size; "
             "batched: zulchash's find_many() on 256 keys at a time (hit rows, not ranked); "
             "hit-reads: the loads alone that a hit needs (hit rows); "
             "floor: the layout's floor (above) and its fastest variant, with its ratio to the best map, "
             "and zulchash / floor." if more else ""), "",
          "| workload | zulchash | zulchash-c | " + " | ".join(peers) + " | best | ratio | ratio (C) |"
          + (" random read | batched | hit-reads | floor | variant | floor ratio | zulchash / floor |" if more else ""),
          "|---|---:|---:|" + "---:|" * len(peers) + "---|---:|---:|"
          + ("---:|---:|---:|---:|---|---:|---:|" if more else "")]
    for w in workloads:
        row = ns[w]
        b = best(row, peers)
        line = (f"| {label(w)} | {row['zulchash']:.1f} | {row['zulchash-c']:.1f} | "
                + " | ".join(f"{row[m]:.1f}" for m in peers)
                + f" | {b} | **{row['zulchash'] / row[b]:.2f}** | {row['zulchash-c'] / row[b]:.2f} |")
        if more:
            read = baseline.get((w[1], (16 if w[0] == "map" else 4) << w[1]))
            batch = batched.get((w[0], w[1], w[2])) if w[3] == "hit" else None
            rd = reads.get((w[0], w[1], w[2])) if w[3] == "hit" else None
            fl = floor_of(row)
            line += (f" {statistics.median(read):.1f} |" if read else " |") + \
                    (f" {statistics.median(batch):.1f} |" if batch else " |") + \
                    (f" {statistics.median(rd):.1f} |" if rd else " |") + \
                    (f" {fl:.1f} | {floor_name(row)} | {fl / row[b]:.2f} | {row['zulchash'] / fl:.2f} |"
                     if fl else " | | | |")
        L.append(line)

# Cell by cell against the kernel-style chained table.
kcells = [w for w in workloads if (w[3] in ("hit", "miss", "insert") and w[1] >= 16) or w[3] == "churn"]
L += ["", "## Against the kernel-style chained table, cell by cell", "",
      "Hits, misses and inserts at 2^16 and 2^22 slots (quick runs have no 2^22), churn at every size. "
      "Ratio = zulchash / kernel-hlist; \"ahead\" means ratio below 1 (hits, misses, inserts) or "
      "at most 1.5 (churn).", "",
      "| workload | kernel-hlist | zulchash | ratio | zulchash-c | ratio (C) | ahead (C++ / C) |",
      "|---|---:|---:|---:|---:|---:|---|"]
ahead = defaultdict(int)
ahead_goal = defaultdict(int)
for w in kcells:
    row = ns[w]
    limit = 1.5 if w[3] == "churn" else 1.0
    rs = [row[z] / row[KERNEL] for z in ZUL]
    marks = ["yes" if (r <= limit if w[3] == "churn" else r < limit) else "no" for r in rs]
    for z, mk in zip(ZUL, marks):
        ahead[z] += mk == "yes"
        ahead_goal[z] += mk == "yes" and w[2] in GOAL_LOADS
    L.append(f"| {label(w)} | {row[KERNEL]:.1f} | {row['zulchash']:.1f} | {rs[0]:.2f} | "
             f"{row['zulchash-c']:.1f} | {rs[1]:.2f} | {marks[0]} / {marks[1]} |")
n_goal = sum(w[2] in GOAL_LOADS for w in kcells)
L += ["", f"Ahead at loads 0.5 and 0.75 in {ahead_goal['zulchash']} of {n_goal} cells through the C++ "
      f"interface and {ahead_goal['zulchash-c']} of {n_goal} through the C functions; with load 0.9, "
      f"{ahead['zulchash']} and {ahead['zulchash-c']} of {len(kcells)}."]

# The other builds, each against its own floor and peers (same process).
CORE_PEERS = ["absl::flat_hash_map", "boost::unordered_flat_map", "tsl::robin_map",
              "ska::flat_hash_map", "google::dense_hash_map"]
builds = [("baseline x86-64 (the main build)", ns)]
parsed = {}
for name, rs in extra_runs.items():
    parsed[name] = parse(rs)
    builds.append(({"native": "-march=native", "kernel": "the kernel's path (CHASH_NO_SIMD, baseline x86-64)"}[name],
                   parsed[name][1]))
if len(builds) > 1:
    L += ["", "## Builds", "",
          "The benchmark built three ways: for baseline x86-64 as distributions build (the main build, "
          "above), with `-march=native` (the header's inline path and the library compiled for this CPU), and "
          "with the kernel's scalar key compare (`CHASH_NO_SIMD`, what the module runs), whose floor is "
          "limited to the scalar probes (floor-loop, floor-word). The other two run the core maps only "
          "(`--core`: zulchash, absl, boost, tsl, ska, dense_hash_map, kernel-hlist), in the same rounds. "
          "Every ratio is within one build's process. Geomeans over insert, hit and miss at the goal loads; "
          "churn (no floor) on its own.", "",
          "| build | zulchash / best map | zulchash-c / best map | floor / best map | zulchash / floor | "
          f"zulchash-c / floor | C++ within {GOAL_CPP}x floor | C within {GOAL_C}x floor | "
          "churn: zulchash / best map | floor variants that won |",
          "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for title, cells in builds:
        ws = goal_cells(cells)
        met = goals_met(cells)
        ch = [w for w in cells if w[2] in GOAL_LOADS and w[3] == "churn"]
        g = lambda f, wl: geomean([f(cells[w]) for w in wl])
        won = defaultdict(int)
        for w in ws:
            won[floor_name(cells[w])] += 1
        L.append(f"| {title} | {g(lambda r: r['zulchash'] / r[best(r, CORE_PEERS)], ws):.2f} | "
                 f"{g(lambda r: r['zulchash-c'] / r[best(r, CORE_PEERS)], ws):.2f} | "
                 f"{g(lambda r: floor_of(r) / r[best(r, CORE_PEERS)], ws):.2f} | "
                 f"{g(lambda r: r['zulchash'] / floor_of(r), ws):.2f} | "
                 f"{g(lambda r: r['zulchash-c'] / floor_of(r), ws):.2f} | "
                 f"{met[0]} of {met[2]} | {met[1]} of {met[2]} | "
                 f"{g(lambda r: r['zulchash'] / r[best(r, CORE_PEERS)], ch):.2f} | "
                 + ", ".join(f"{k} {v}" for k, v in sorted(won.items(), key=lambda x: -x[1])) + " |")
    L += ["", "Best map here: the best of absl, boost, tsl, ska and dense_hash_map in that build's run."]
    for title, cells in builds:
        L += ["", f"### {title}, cell by cell", "",
              "| workload | zulchash | zulchash-c | floor | variant | best map | best | zulchash / best | "
              "floor / best | zulchash / floor | zulchash-c / floor |",
              "|---|---:|---:|---:|---|---|---:|---:|---:|---:|---:|"]
        for w in sorted(cells, key=lambda w: (w[0], w[1], w[2], ORDER[w[3]])):
            r = cells[w]
            b = best(r, CORE_PEERS)
            fl = floor_of(r)
            L.append(f"| {label(w)} | {r['zulchash']:.1f} | {r['zulchash-c']:.1f} | "
                     + (f"{fl:.1f} | {floor_name(r)} |" if fl else " | |")
                     + f" {b} | {r[b]:.1f} | {r['zulchash'] / r[b]:.2f} | "
                     + (f"{fl / r[b]:.2f} | {r['zulchash'] / fl:.2f} | {r['zulchash-c'] / fl:.2f} |" if fl else " | | |"))

# Memory: one row per map and shape at the largest size run.
mem = defaultdict(dict)   # (map, shape) -> (bits, load) -> (slots, per slot, per entry)
for line in memory.splitlines()[1:]:
    _, name, shape, bits, load, slots, per_slot, per_entry = line.split("\t")
    mem[(name, shape)][(int(bits), load)] = (int(slots), float(per_slot), float(per_entry))
top = max(bits for by in mem.values() for bits, _ in by)
L += ["", f"## Memory at 2^{top}", "",
      "Bytes allocated for load × 2^bits entries, every map reserved for them where it can be "
      "(uthash and GHashTable grow as they fill): per slot of the map's own (a bucket for the chained "
      "tables; per 2^bits for Judy and GHashTable, which have no slot count to show) and per entry. "
      "The intrusive tables count their preallocated objects. Other sizes differ by a few percent "
      "(`bench_maps --memory`).", "",
      "| map | shape | slots at 0.75 | " + " | ".join(f"bytes/slot {l}" for l in loads) + " | "
      + " | ".join(f"bytes/entry {l}" for l in loads) + " |",
      "|---|---|---:|" + "---:|" * (2 * len(loads))]
for (name, shape), by in mem.items():
    cells = [by.get((top, l)) for l in loads]
    slots = by.get((top, "0.75"), (0,))[0]
    L.append(f"| {name} | {shape} | {slots if slots else '—'} | "
             + " | ".join(f"{c[1]:.2f}" for c in cells) + " | " + " | ".join(f"{c[2]:.2f}" for c in cells) + " |")

L += ["", "## zulchash probe statistics", "",
      "Fresh tables and the same tables after 4n remove-and-insert pairs (the churn workload's state).", "",
      "| bits | load | state | tombstones | mean displacement | unsuccessful walk |",
      "|---:|---:|---|---:|---:|---:|"]
for line in stats.splitlines():
    _, bits, load, when, tomb, disp, walk = line.split("\t")
    L.append(f"| {bits} | {load} | {when} | {tomb.split()[-1]} | {disp.split()[-2]} | {walk.split()[-2]} |")

body = "\n".join(L) + "\n"
(out / "report.md").write_text("# zulchash against peer maps\n\n![ratios](ratios.png)\n\n" + body)
print(body)

chart = out / "ratios.png"
if shutil.which("gnuplot"):
    data = out / "ratios.dat"
    rows = []
    for w in workloads:
        row = ns[w]
        bc, bk = best(row, CPP_PEERS), best(row, C_PEERS)
        rows.append(f'"{label(w)}" {row["zulchash"] / row[bc]:.4f} {row["zulchash-c"] / row[bc]:.4f} '
                    f'{row["zulchash"] / row[bk]:.4f} {row["zulchash-c"] / row[bk]:.4f}\n')
    data.write_text("".join(rows))
    width = max(1400, 22 * len(workloads) + 200)
    panel = """
set title "{title}"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead front lc rgb "red" lw 2
plot "{data}" using ($0-0.2):{a}:(0.4):xtic(1) with boxes lc rgb "#3572a5" title "C++ interface", \\
     "" using ($0+0.2):{b}:(0.4) with boxes lc rgb "#e3a33b" title "C functions"
"""
    script = f"""
set terminal pngcairo size {width},1400 noenhanced font ",9"
set output "{chart}"
set style fill solid 0.85 noborder
set logscale y 2
set yrange [0.125:*]
set ytics (0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32, 64)
set grid ytics
set xtics rotate by -60
set xrange [-1:{len(workloads)}]
set key top left
set multiplot layout 2,1
set bmargin 13
""" + panel.format(title="zulchash ns/op divided by the best C++ map's (absl, boost, tsl, ska, dense_hash_map, "
                   "std::unordered_map; below 1: zulchash is faster)", data=data, a=2, b=3) \
      + panel.format(title="zulchash ns/op divided by the best C table's (kernel-style hlist, uthash, GHashTable, "
                     "Judy; below 1: zulchash is faster)", data=data, a=4, b=5) + "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"\nchart: {chart}")

if publish:
    md, png = pathlib.Path(publish[0]), pathlib.Path(publish[1])
    text = md.read_text()
    if BEGIN not in text or END not in text:
        sys.exit(f"{md} has no {BEGIN} ... {END} markers")
    head, rest = text.split(BEGIN, 1)
    # The results sit under the page's own "Results" heading.
    nested = re.sub(r"^## ", "### ", body, flags=re.M)
    md.write_text(head + BEGIN + "\n\n" + nested + "\n" + END + rest.split(END, 1)[1])
    if chart.exists():
        shutil.copyfile(chart, png)
    print(f"published: {md}, {png}")
