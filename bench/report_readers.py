#!/usr/bin/env python3
"""Runs the read-throughput benchmark (bench_readers) and reports, per map,
size and writer mode, the readers' million lookups per second for every
reader count, the writer's rate against its rate alone, the readers' retries
per lookup, and the fewest and most lookups of one reader.

usage: report_readers.py BENCH_BINARY OUT_DIR [--quick] [--seconds S] [--from FILE]
Writes OUT_DIR/readers.jsonl (the executable's output), OUT_DIR/readers.md and,
where gnuplot is installed, OUT_DIR/readers.png: lookups per second against
reader threads, a panel per size and writer mode.
--from FILE reports on an earlier readers.jsonl instead of running.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

ZUL = ["zulchash-seq", "zulchash-concurrent", "zulchash-stripes", "zulchash-stripes-kernel-style",
       "zulchash+shared_mutex"]
# The rows over the same striped counts as concurrent_table, compared with it cell by cell.
STRIPED = ["zulchash-stripes", "zulchash-stripes-kernel-style"]
MODES = ["idle", "paced", "flat"]
MODE_TEXT = {"idle": "idle", "paced": "10^5 pairs/s", "flat": "flat out"}


def arg(flag, default=None):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else default


binary, out = sys.argv[1], pathlib.Path(sys.argv[2])
out.mkdir(parents=True, exist_ok=True)
source = arg("--from")
started, load_before = time.time(), os.getloadavg()
if source is None:
    cmd = [binary] + (["--quick"] if "--quick" in sys.argv else []) \
        + (["--seconds", arg("--seconds")] if arg("--seconds") else [])
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr}")
    sys.stderr.write(done.stderr)  # what a map had to say about its run
    source = out / "readers.jsonl"
    pathlib.Path(source).write_text(done.stdout)
took, load_after = time.time() - started, os.getloadavg()

lines = [json.loads(l) for l in pathlib.Path(source).read_text().splitlines() if l.strip()]
machine = next(l["machine"] for l in lines if "machine" in l)
cells = {(c["map"], c["bits"], c["mode"], c["readers"]): c for c in lines if "map" in c}
maps = list(dict.fromkeys(c[0] for c in cells))
maps.sort(key=lambda m: (m not in ZUL, ZUL.index(m) if m in ZUL else 0))
peers = [m for m in maps if m not in ZUL]
sizes = sorted({c[1] for c in cells})
readers = sorted({c[3] for c in cells if c[3] > 0})


def mlps(c):
    return c["lookups"] / c["seconds"] / 1e6


def writer_rate(c):
    return c["writer_pairs"] / c["writer_seconds"] if c["writer_seconds"] else 0.0


def rows(modes):
    for b in sizes:
        for mode in modes:
            for m in maps:
                yield m, b, mode


L = ["## How this run was made", "",
     f"{'Quick' if machine.get('quick') else 'Full'} run: {machine['cpus']} usable CPUs "
     f"(std::thread::hardware_concurrency {machine['hardware_concurrency']}), "
     f"{machine['seconds']:g} s per cell, one map per size filled once to 0.75 x 2^bits with 8-byte "
     "keys and values, readers looking up random present keys. The writer removes and re-inserts "
     "keys of a churn subset (one key in eight): idle = no writer, 10^5 pairs/s = paced, flat out = "
     "as fast as it can. Threads are pinned to distinct CPUs where the writer and every reader "
     "get one; cells with more threads than CPUs run unpinned (marked *)."
     + (f" Took {took:.0f} s; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after "
        "(other work on the machine shows as noise)." if arg("--from") is None else ""), ""]

wrong = sum(c["wrong"] for c in cells.values())
L += [f"Values checked by the readers: {sum(c['hits'] for c in cells.values())} found, "
      f"{wrong} wrong." + (" **Some reader saw a wrong value.**" if wrong else ""), ""]

# Throughput.
L += ["## Million lookups per second, all readers together", "",
      "Columns: reader threads. Last column: the 8-reader rate over the 1-reader rate.", "",
      "| map | slots | writer | " + " | ".join(str(r) for r in readers) + " | 8 / 1 |",
      "|---|---|---|" + "---:|" * len(readers) + "---:|"]
for m, b, mode in rows(MODES):
    got = [cells.get((m, b, mode, r)) for r in readers]
    if not any(got):
        continue
    one, eight = cells.get((m, b, mode, 1)), cells.get((m, b, mode, 8))
    scale = f"{mlps(eight) / mlps(one):.1f}" if one and eight and mlps(one) else ""
    name = f"**{m}**" if m in ZUL else m
    L.append(f"| {name} | 2^{b} | {MODE_TEXT[mode]} | "
             + " | ".join(f"{mlps(c):.1f}{'' if c['pinned'] else '*'}" if c else "" for c in got)
             + f" | {scale} |")

# The writer.
L += ["", "## The writer's rate", "",
      "Pairs (a removal and an insert) per second, in thousands; \"alone\" is the writer flat out "
      "with no readers, and the flat-out cells show their share of it in brackets.", "",
      "| map | slots | writer | alone | " + " | ".join(str(r) for r in readers) + " |",
      "|---|---|---|---:|" + "---:|" * len(readers)]
for m, b, mode in rows(["paced", "flat"]):
    alone = cells.get((m, b, "flat", 0))
    got = [cells.get((m, b, mode, r)) for r in readers]
    if not any(got):
        continue
    base = writer_rate(alone) if alone else 0.0

    def cell(c):
        if not c:
            return ""
        w = writer_rate(c)
        return f"{w / 1e3:.0f}" + (f" ({w / base:.2f})" if mode == "flat" and base else "")
    L.append(f"| {m} | 2^{b} | {MODE_TEXT[mode]} | {base / 1e3:.0f} | "
             + " | ".join(cell(c) for c in got) + " |")

# Retries: only the sequence-counted readers repeat lookups they can see.
retrying = [m for m in maps if any(cells[k]["retries"] for k in cells if k[0] == m)]
L += ["", "## Retries per lookup", ""]
if retrying:
    L += ["Lookups repeated because a writer overlapped them, per completed lookup.", "",
          "| map | slots | writer | " + " | ".join(str(r) for r in readers) + " |",
          "|---|---|---|" + "---:|" * len(readers)]
    for m, b, mode in rows(MODES):
        if m not in retrying:
            continue
        got = [cells.get((m, b, mode, r)) for r in readers]
        L.append(f"| {m} | 2^{b} | {MODE_TEXT[mode]} | "
                 + " | ".join(f"{c['retries'] / c['lookups']:.4f}" if c and c["lookups"] else ""
                              for c in got) + " |")
else:
    L += ["No map in this run repeated a lookup: the peers' readers wait or walk instead and "
          "report none" + ("" if "zulchash-seq" in maps else
                           "; zulchash's sequence-counted reader is not in this build") + "."]

# Starvation under the flat-out writer.
L += ["", "## Readers beside the flat-out writer: one reader's lookups", "",
      "Fewest and most lookups completed by one reader in the cell, in thousands, and the "
      "fewest over the mean (1.00: every reader got an equal share; near 0: one starved).", "",
      "| map | slots | " + " | ".join(f"{r} readers" for r in readers if r > 1) + " |",
      "|---|---|" + "---:|" * len([r for r in readers if r > 1])]
for m, b, mode in rows(["flat"]):
    got = [cells.get((m, b, mode, r)) for r in readers if r > 1]
    if not any(got):
        continue

    def spread(c):
        if not c or not c["lookups"]:
            return "" if not c else "0"
        mean = c["lookups"] / c["readers"]
        return f"{c['min_reader'] / 1e3:.0f}–{c['max_reader'] / 1e3:.0f} ({c['min_reader'] / mean:.2f})"
    L.append(f"| {m} | 2^{b} | " + " | ".join(spread(c) for c in got) + " |")

# Against the peers, cell by cell, for each zulchash row that ran.
L += ["", "## zulchash against the best peer", "",
      "At 4 readers and more, the writer idle, paced or flat out: zulchash's rate over the best "
      "peer's (above 1: ahead); 8 readers over 1 in every mode; flat out, the slowest reader's "
      "share of the mean and the writer's share of its rate alone; the flat-out writer beside 8 "
      "readers against the best peer's writer in the same cell.", ""]
for z in [m for m in ZUL if m in maps]:
    ahead, total = 0, 0
    worst = None
    for b in sizes:
        for mode in MODES:
            for r in (r for r in readers if r >= 4):
                c = cells.get((z, b, mode, r))
                ps = [cells.get((p, b, mode, r)) for p in peers]
                ps = [p for p in ps if p]
                if not c or not ps:
                    continue
                best = max(ps, key=mlps)
                ratio = mlps(c) / mlps(best)
                total += 1
                ahead += ratio > 1
                if worst is None or ratio < worst[0]:
                    worst = (ratio, f"2^{b} {MODE_TEXT[mode]} {r} readers, "
                             f"{'behind' if ratio < 1 else 'against'} {best['map']}")
    scales = [mlps(cells[(z, b, mode, 8)]) / mlps(cells[(z, b, mode, 1)]) for b in sizes
              for mode in MODES if (z, b, mode, 8) in cells and (z, b, mode, 1) in cells
              and mlps(cells[(z, b, mode, 1)])]
    flat = [cells[k] for k in cells if k[0] == z and k[2] == "flat" and k[3] > 0]
    alone = {b: writer_rate(cells[(z, b, "flat", 0)]) for b in sizes if (z, b, "flat", 0) in cells}
    shares = [c["min_reader"] / (c["lookups"] / c["readers"]) for c in flat if c["lookups"]]
    wshare = [writer_rate(c) / alone[c["bits"]] for c in flat if alone.get(c["bits"])]
    writers = []
    for b in sizes:
        c = cells.get((z, b, "flat", 8))
        ps = [cells[(p, b, "flat", 8)] for p in peers if (p, b, "flat", 8) in cells]
        if c and ps:
            best = max(ps, key=writer_rate)
            writers.append(f"2^{b} {writer_rate(c) / 1e6:.2f} million pairs a second against "
                           f"{best['map']}'s {writer_rate(best) / 1e6:.2f}")
    L.append(f"- **{z}**: ahead of every peer in {ahead} of {total} cells"
             + (f" (worst {worst[0]:.2f}: {worst[1]})" if worst else "")
             + (f"; 8 readers over 1: {min(scales):.1f}x to {max(scales):.1f}x" if scales else "")
             + (f"; flat out, the slowest reader's share at least {min(shares):.2f}" if shares else "")
             + (f", the writer's share of its rate alone {min(wshare):.2f} to {max(wshare):.2f}"
                if wshare else "")
             + (f"; the writer beside 8 readers: {', '.join(writers)}" if writers else "") + ".")

# The C and kernel-style rows over the same counts as concurrent_table.
against = [z for z in STRIPED if z in maps]
if against and "zulchash-concurrent" in maps:
    L += ["", "## The striped C rows against concurrent_table", "",
          "Each row's rate over `zulchash-concurrent`'s in the same cell (1.00: level; within "
          "0.90 to 1.10 counts as level), every size, writer mode and reader count.", ""]
    for z in against:
        ratios = []
        for (m, b, mode, r), c in cells.items():
            k = cells.get(("zulchash-concurrent", b, mode, r))
            if m == z and r > 0 and k and mlps(k):
                ratios.append((mlps(c) / mlps(k), f"2^{b} {MODE_TEXT[mode]} {r} readers"))
        if not ratios:
            continue
        level = sum(0.9 <= x <= 1.1 for x, _ in ratios)
        lo, hi = min(ratios), max(ratios)
        L.append(f"- **{z}**: within 10 % in {level} of {len(ratios)} cells; from {lo[0]:.2f} "
                 f"({lo[1]}) to {hi[0]:.2f} ({hi[1]}).")

body = "\n".join(L) + "\n"
(out / "readers.md").write_text("# zulchash readers beside one writer\n\n![readers](readers.png)\n\n"
                                + body)
print(body)

# The chart: one panel per size and writer mode, a line per map, both axes
# logarithmic (the rates span three orders of magnitude).
chart = out / "readers.png"
if shutil.which("gnuplot"):
    panels = []
    for b in sizes:
        for mode in MODES:
            data = out / f"readers-{b}-{mode}.dat"
            lines_ = []
            for m in maps:
                pts = [(r, mlps(cells[(m, b, mode, r)])) for r in readers if (m, b, mode, r) in cells]
                if pts:
                    lines_.append(f'# "{m}"\n' + "".join(f"{r} {v:.3f}\n" for r, v in pts) + "\n\n")
            data.write_text("".join(lines_))
            plotted = [m for m in maps if any((m, b, mode, r) in cells for r in readers)]
            style = {m: ("lw 3" if m in ZUL else "lw 1 dt 2") for m in plotted}
            plots = ", ".join(f'"{data}" index {i} using 1:2 with linespoints {style[m]} title "{m}"'
                              for i, m in enumerate(plotted))
            panels.append(f'set title "2^{b} slots, writer {MODE_TEXT[mode]}"\nplot {plots}\n')
    script = f"""
set terminal pngcairo size 1800,1100 noenhanced font ",9"
set output "{chart}"
set logscale xy 2
set xlabel "reader threads"
set ylabel "million lookups per second, all readers"
set xtics ({", ".join(str(r) for r in readers)})
set grid
set key top left font ",8"
set multiplot layout {len(sizes)},{len(MODES)}
""" + "".join(panels) + "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"chart: {chart}")
