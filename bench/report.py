#!/usr/bin/env python3
"""Runs the benchmark and reports ns/op per workload for every map, the ratio
zulchash / best peer, memory per slot, and a chart of the ratios.

usage: report.py BENCH_BINARY OUT_DIR [--quick] [--from JSON]
Writes OUT_DIR/report.md, OUT_DIR/results.json and OUT_DIR/ratios.png.
"""
import json
import pathlib
import shutil
import subprocess
import sys
from collections import defaultdict

binary, out = sys.argv[1], pathlib.Path(sys.argv[2])
quick = "--quick" in sys.argv
out.mkdir(parents=True, exist_ok=True)
results = out / "results.json"
if "--from" in sys.argv:
    results = pathlib.Path(sys.argv[sys.argv.index("--from") + 1])
else:
    subprocess.run([binary, *(["--quick"] if quick else []), "--benchmark_format=console",
                    f"--benchmark_out={results}", "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL)
memory = subprocess.run([binary, "--memory", *(["--quick"] if quick else [])], check=True,
                        capture_output=True, text=True).stdout

ns = defaultdict(dict)      # workload -> map -> ns/op
baseline = {}               # (bits, bytes) -> ns/read
batched = {}                # (shape, bits, load) -> zulchash batched hit ns/op
for b in json.loads(results.read_text())["benchmarks"]:
    parts = b["name"].split("/")
    per_op = 1e9 / b["items_per_second"]
    if parts[0] == "baseline":
        baseline[(int(parts[2]), int(parts[3]))] = per_op
        continue
    name, shape, bits, load, op = parts[:5]
    if op == "hit-batched":
        batched[(shape, int(bits), load)] = per_op
        continue
    ns[(shape, int(bits), load, op)][name] = per_op

ORDER = {"insert": 0, "hit": 1, "miss": 2, "churn": 3}
workloads = sorted(ns, key=lambda w: (w[0], w[1], w[2], ORDER[w[3]]))
peers = [m for m in next(iter(ns.values())) if not m.startswith("zulchash")]
lines = ["# zulchash against peer maps", "",
         "ns per operation (lower is better); ratio = zulchash / best peer; "
         "the baseline is one independent random 8-byte read from an array of the table's size; "
         "zulchash batched is its lookups of 256 keys at a time with prefetching (hit rows only).", "",
         "zulchash is the C++ interface (home-slot calls inline), zulchash-c the C functions.", "",
         "| workload | zulchash | zulchash-c | " + " | ".join(peers) +
         " | best peer | ratio | ratio (C) | random read | zulchash batched |",
         "|---|---:|---:|" + "---:|" * len(peers) + "---|---:|---:|---:|---:|"]
ratios = []
for w in workloads:
    row = ns[w]
    best = min(peers, key=lambda m: row[m])
    ratio = row["zulchash"] / row[best]
    ratios.append((f"{w[0]} 2^{w[1]} {w[2]} {w[3]}", ratio))
    table_bytes = (16 if w[0] == "map" else 4) << w[1]
    read = baseline.get((w[1], table_bytes))
    batch = batched.get((w[0], w[1], w[2])) if w[3] == "hit" else None
    ratio_c = row["zulchash-c"] / row[best]
    lines.append(f"| {w[0]} 2^{w[1]} load {w[2]} {w[3]} | {row['zulchash']:.1f} | {row['zulchash-c']:.1f} | " +
                 " | ".join(f"{row[m]:.1f}" for m in peers) +
                 f" | {best} | **{ratio:.2f}** | {ratio_c:.2f} | {read:.1f} | " + (f"{batch:.1f} |" if batch else " |"))
wins = sum(r <= 1.0 for _, r in ratios)
lines += ["", f"zulchash at or below the best peer on {wins} of {len(ratios)} workloads.", "",
          "## Memory", "", "Bytes allocated for 0.75 × 2^bits entries, all maps reserved for them: "
          "per slot of the map's own, and per entry.", "",
          "| map | shape | bits | slots | bytes/slot | bytes/entry |", "|---|---|---:|---:|---:|---:|"]
for line in memory.splitlines()[1:]:
    _, name, shape, bits, load, slots, per_slot, per_entry = line.split("\t")
    lines.append(f"| {name} | {shape} | {bits} | {slots} | {float(per_slot):.2f} | {float(per_entry):.2f} |")
stats = subprocess.run([binary, "--stats"], check=True, capture_output=True, text=True).stdout
lines += ["", "## zulchash probe statistics", "",
          "Fresh tables and the same tables after 4n remove-and-insert pairs (the churn workload's state).", "",
          "| bits | load | state | tombstones | mean displacement | unsuccessful walk |", "|---:|---:|---|---:|---:|---:|"]
for line in stats.splitlines():
    _, bits, load, when, tomb, disp, walk = line.split("\t")
    lines.append(f"| {bits} | {load} | {when} | {tomb.split()[-1]} | {disp.split()[-2]} | {walk.split()[-2]} |")
(out / "report.md").write_text("\n".join(lines) + "\n")
print("\n".join(lines))

if shutil.which("gnuplot"):
    data = out / "ratios.dat"
    data.write_text("".join(f'"{label}" {ratio:.4f}\n' for label, ratio in ratios))
    script = f"""
set terminal pngcairo size 1400,720 noenhanced font ",9"
set output "{out / 'ratios.png'}"
set title "zulchash ns/op divided by the best peer's (below 1: zulchash is faster)"
set style fill solid 0.8
set boxwidth 0.7
set yrange [0:*]
set grid ytics
set xtics rotate by -60
set key off
set bmargin 15
set arrow from graph 0, first 1 to graph 1, first 1 nohead lc rgb "red" lw 2
plot "{data}" using 0:2:xtic(1) with boxes lc rgb "#3572a5"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"\nchart: {out / 'ratios.png'}")
