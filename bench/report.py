#!/usr/bin/env python3
"""Turns the benchmark's JSON into one table (median of the repetitions, ratio to the reference
of each workload) and a chart of W1/W2 throughput by contender."""
import json
import os
import subprocess
import sys

REFERENCE = {
    "W1_Write": "whole_file_mmap",
    "W1_Write_freed2m": "whole_file_mmap",
    "W1_Growth": "sparse",
    "W1_Rewrite": "whole_file_mmap",
    "W2_Read": "whole_file_mmap",
    "W2_Read_folio2m": "whole_file_mmap",
    "W2r_RandomRead": "whole_file_mmap",
    "W3_Hit": None,
    "W4_Recycle": "bare_munmap_mmap",
    "W4_Remap": "region_map_unmap_then_map",
}


def main(results, chart):
    with open(results) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        workload, contender = parts[0], parts[1]
        arg = parts[2] if len(parts) > 2 and parts[2] != "real_time" else ""
        rows[(workload, arg, contender)] = b
    lines = ["| workload | contender | median | throughput | ratio to reference | minor faults |",
             "|---|---|---|---|---|---|"]
    chart_rows = []
    for (workload, arg, contender), b in sorted(rows.items()):
        unit = b["time_unit"]
        value = b["real_time"]
        label = f"{workload} {arg}".strip()
        ref_name = REFERENCE.get(workload)
        ratio = ""
        if ref_name and (workload, arg, ref_name) in rows:
            ref = rows[(workload, arg, ref_name)]["real_time"]
            ratio = f"{ref / value:.2f}x"  # speed relative to the reference: above 1 is faster
        throughput = ""
        if "bytes_per_second" in b:
            throughput = f"{b['bytes_per_second'] / 1e9:.2f} GB/s"
            if workload in ("W1_Write", "W2_Read", "W2_Read_folio2m"):
                chart_rows.append((f"{workload}/{arg}", contender, b["bytes_per_second"] / 1e9))
        elif "items_per_second" in b:
            throughput = f"{1e9 / b['items_per_second']:.0f} ns/read"
        extra = ""
        if "allocs/op" in b:
            extra = f" ({b['allocs/op']:.0f} allocs/op)"
        if "windows" in b:
            extra += f" ({b['windows']:.0f} windows, {b['mappings']:.0f} mappings)"
        # Per iteration for W1-W2r (one whole pass), per operation for W3 and W4.
        faults = ""
        if "faults" in b:
            faults = f"{b['faults']:.0f}" if b["faults"] >= 10 else f"{b['faults']:.2g}"
        lines.append(
            f"| {label} | {contender} | {value:.1f} {unit}{extra} | {throughput} | {ratio} | {faults} |")
    print("\n".join(lines))
    print(f"\n{data['context'].get('num_cpus', '?')} cores; {data['context'].get('date', '')}")
    if chart:
        plot(chart_rows, chart)


def plot(chart_rows, chart):
    groups = sorted({g for g, _, _ in chart_rows})
    contenders = sorted({c for _, c, _ in chart_rows})
    dat = chart + ".dat"
    with open(dat, "w") as f:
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
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(dat)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
