#!/usr/bin/env python3
"""Turns the benchmarks' JSON into one table (the median of the repetitions, ratio to the
reference of each workload, as speed and as time), then the ratios to a second reference (a
floor) where a workload has one, printed and written to OUTDIR/table.md, and, when the run has
W1/W2 rows, a chart of their throughput by contender in OUTDIR/throughput.png.

usage: report.py RESULTS.json [MORE.json ...] OUTDIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

REFERENCE = {
    "W1_Write": "whole_file_mmap",
    "W1_Write_freed2m": "whole_file_mmap",
    "W1_Growth": "sparse",
    "W1_Rewrite": "whole_file_mmap",
    "W2_Read": "whole_file_mmap",
    "W2_Read_folio2m": "whole_file_mmap",
    "W2r_RandomRead": "whole_file_mmap",
    "W2r_RandomRead256m": "pread",
    "W2w_RandomWrite256m": "pwrite",
    "W3_Hit": "empty_call_pair",
    "W4_Recycle": "bare_munmap_mmap",
    "W4_Recycle_sparse": "bare_munmap_mmap",
    "W4_Recycle_dense": "bare_munmap_mmap",
    "W4_Remap": "region_map_unmap_then_map",
    "W5_ChainHit": "empty_call_pair",
    "W5_ChainRecycle": "floor_mmap_fixed",
    "W6_ColdRandom": "pread",
    "W6_ColdSeq": "whole_file_mmap",
}
# Contenders measured against themselves at the smallest argument: how the cost grows with N.
SCALING = [("W5_ChainHit", "zoqmap", "4"), ("W5_ChainRecycle", "zoqmap", "4")]
# Contenders measured against a floor of their method as well, by time: (workload, contender,
# floor). The map-per-read floor of random reads; the zero-fill growth floor of writing.
FLOORS = [
    ("W2r_RandomRead256m", "zoqmap_448k_x3", "map_copy_unmap"),
    ("W1_Write", "zoqmap", "zero_fill_whole_mmap"),
    ("W1_Write_freed2m", "zoqmap", "zero_fill_whole_mmap"),
    ("W4_Recycle", "zoqmap", "floor_mmap_fixed"),
    ("W4_Recycle_sparse", "zoqmap", "floor_look_mmap_fixed"),
    ("W4_Recycle_dense", "zoqmap", "floor_look_mmap_fixed"),
]
CHARTED = ("W1_Write", "W2_Read", "W2_Read_folio2m")


def medians(benchmarks):
    """One entry per benchmark: its median aggregate, or with a single repetition (which has no
    aggregates) the run itself; several plain runs give the one with the median time."""
    aggregated, runs = {}, {}
    for b in benchmarks:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                aggregated[name] = b
        else:
            runs.setdefault(name, []).append(b)
    for name, group in runs.items():
        if name not in aggregated:
            group.sort(key=lambda b: b["real_time"])
            aggregated[name] = group[(len(group) - 1) // 2]
    return aggregated


def table(data):
    rows = {}
    for name, b in medians(data.get("benchmarks", [])).items():
        # Benchmark's own suffixes (real_time, iterations:N) are no arguments of ours.
        parts = [p for p in name.split("/") if p != "real_time" and ":" not in p]
        workload = parts[0]
        contender = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        rows[(workload, arg, contender)] = b
    lines = ["| workload | contender | median | throughput | ratio to reference | time / reference | minor faults |",
             "|---|---|---|---|---|---|---|"]
    chart_rows = []
    for (workload, arg, contender), b in sorted(rows.items()):
        unit = b["time_unit"]
        value = b["real_time"]
        label = f"{workload} {arg}".strip()
        ref_name = REFERENCE.get(workload)
        ratio = time_ratio = ""
        if ref_name and (workload, arg, ref_name) in rows and value > 0:
            ref = rows[(workload, arg, ref_name)]["real_time"]
            ratio = f"{ref / value:.2f}x"  # speed relative to the reference: above 1 is faster
            time_ratio = f"{value / ref:.2f}x"  # the same as time: below 1 is faster
        throughput = ""
        if "bytes_per_second" in b:
            throughput = f"{b['bytes_per_second'] / 1e9:.2f} GB/s"
            if workload in CHARTED:
                chart_rows.append((f"{workload}/{arg}", contender, b["bytes_per_second"] / 1e9))
        elif b.get("items_per_second"):
            op = "write" if workload.startswith("W2w") else "read"
            throughput = f"{1e9 / b['items_per_second']:.0f} ns/{op}"
        extra = ""
        if "allocs/op" in b:
            extra = f" ({b['allocs/op']:.0f} allocs/op)"
        if "MiB_in" in b:
            extra += f" ({b['MiB_in']:.0f} MiB in)"
        if "windows" in b:
            extra += f" ({b['windows']:.0f} windows, {b['mappings']:.0f} mappings)"
        # Per iteration for W1-W2r (one whole pass), per operation for W3 and W4.
        faults = ""
        if "faults" in b:
            faults = f"{b['faults']:.0f}" if b["faults"] >= 10 else f"{b['faults']:.2g}"
        lines.append(
            f"| {label} | {contender} | {value:.1f} {unit}{extra} | {throughput} | {ratio} | {time_ratio} | {faults} |")
    floors = []
    for workload, contender, floor in FLOORS:
        for (w, arg, c), b in sorted(rows.items()):
            if w != workload or c != contender or (w, arg, floor) not in rows:
                continue
            f = rows[(w, arg, floor)]["real_time"]
            if f > 0:
                label = f"{w} {arg}".strip()
                floors.append(f"- {label}: {contender} takes {b['real_time'] / f:.2f}x the time of {floor}")
    scaling = []
    for workload, contender, base in SCALING:
        if (workload, base, contender) not in rows:
            continue
        ref = rows[(workload, base, contender)]["real_time"]
        for (w, arg, c), b in sorted(rows.items(), key=lambda r: (r[0][0], r[0][2], int(r[0][1]) if r[0][1].isdigit() else 0)):
            if w == workload and c == contender and ref > 0:
                scaling.append(f"- {w} {arg}: {b['real_time'] / ref:.2f}x the time at {base}")
    if scaling:
        lines += ["", "As the chain grows (time against the smallest chain):"] + scaling
    if floors:
        lines += ["", "Against the floor of the method (time; below 1 is faster):"] + floors
    context = data.get("context", {})
    lines.append("")
    lines.append(f"{context.get('num_cpus', '?')} cores; {context.get('date', '')}")
    return lines, chart_rows


def plot(chart_rows, chart):
    groups = sorted({g for g, _, _ in chart_rows})
    contenders = sorted({c for _, c, _ in chart_rows})
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        sys.exit("report.py: gnuplot is needed for the chart (Debian: gnuplot-nox)")
    with tempfile.NamedTemporaryFile("w", suffix=".dat", dir=os.path.dirname(chart),
                                     delete=False) as f:
        dat = f.name
        f.write("group " + " ".join(contenders) + "\n")
        for g in groups:
            vals = {c: v for gg, c, v in chart_rows if gg == g}
            f.write(g + " " + " ".join(f"{vals.get(c, 0):.3f}" for c in contenders) + "\n")
    script = f"""
set terminal pngcairo size 1000,520 noenhanced
set output '{chart}'
set title 'Sequential write (W1) and read (W2) of a 256 MiB catalogue, by record size'
set ylabel 'GB/s (median)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key outside right top
set xtics rotate by -20
set grid ytics
plot for [i=2:{len(contenders) + 1}] '{dat}' using i:xtic(1) title columnheader
"""
    try:
        subprocess.run([gnuplot], input=script, text=True, check=True)
    finally:
        os.remove(dat)


def load(results):
    """The runs of every file in one; a binary whose filter matched nothing writes an empty
    file, which adds nothing. The context is the first file's."""
    data = {"benchmarks": []}
    for path in results:
        if os.path.getsize(path) == 0:
            continue
        with open(path) as f:
            part = json.load(f)
        data.setdefault("context", part.get("context", {}))
        data["benchmarks"].extend(part.get("benchmarks", []))
    return data


def main(results, outdir):
    lines, chart_rows = table(load(results))
    print("\n".join(lines))
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "table.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    chart = os.path.join(outdir, "throughput.png")
    if os.path.exists(chart):
        os.remove(chart)  # a chart from an earlier run would pass for this one's
    if chart_rows:
        plot(chart_rows, chart)
    else:
        print("\n(no W1/W2 rows in this run: no chart)")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.split("\n\n")[-1])
    main(sys.argv[1:-1], sys.argv[-1])
