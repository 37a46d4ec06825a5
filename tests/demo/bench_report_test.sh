#!/usr/bin/env bash
# bench/report.py on small result files: one repetition (no aggregates), no W1/W2 rows, and a
# run with them. Usage: bench_report_test.sh REPORT_PY WORKDIR
set -uo pipefail
report=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# REPS=1 FILTER=W3: Google Benchmark writes the plain runs and no median.
cat >"$work/w3.json" <<'JSON'
{"context": {"num_cpus": 4, "date": "today"}, "benchmarks": [
 {"name": "W3_Hit/in_use/3", "run_name": "W3_Hit/in_use/3", "run_type": "iteration",
  "repetitions": 1, "real_time": 11.5, "time_unit": "ns", "allocs/op": 0},
 {"name": "W3_Hit/idle/3", "run_name": "W3_Hit/idle/3", "run_type": "iteration",
  "repetitions": 1, "real_time": 20.25, "time_unit": "ns", "allocs/op": 0}]}
JSON
python3 "$report" "$work/w3.json" "$work/w3" >"$work/out" 2>&1 || fail "W3, one repetition: $(cat "$work/out")"
grep -qF "| W3_Hit 3 | idle | 20.2 ns (0 allocs/op) |" "$work/w3/table.md" ||
    fail "W3 table: $(cat "$work/w3/table.md" 2>/dev/null)"
grep -qF "| W3_Hit 3 | in_use | 11.5 ns" "$work/w3/table.md" || fail "W3 table lacks in_use"
[ -e "$work/w3/throughput.png" ] && fail "a chart without W1/W2 rows"

# Two binaries' files in one table, the empty file of one whose filter matched nothing included:
# W3's reference comes from the other file.
cat >"$work/floor.json" <<'JSON'
{"context": {"num_cpus": 4, "date": "today"}, "benchmarks": [
 {"name": "W3_Hit/empty_call_pair/3", "run_name": "W3_Hit/empty_call_pair/3",
  "run_type": "iteration", "repetitions": 1, "real_time": 5.75, "time_unit": "ns"}]}
JSON
: >"$work/none.json"
python3 "$report" "$work/none.json" "$work/w3.json" "$work/floor.json" "$work/two" >"$work/out" 2>&1 ||
    fail "two files: $(cat "$work/out")"
grep -qF "| W3_Hit 3 | in_use | 11.5 ns (0 allocs/op) |  | 0.50x |" "$work/two/table.md" ||
    fail "two files' table: $(cat "$work/two/table.md" 2>/dev/null)"
grep -qF "4 cores; today" "$work/two/table.md" || fail "two files lost the context"

# Three repetitions of W1 with aggregates: the medians, the ratio and a chart.
cat >"$work/w1.json" <<'JSON'
{"context": {"num_cpus": 4, "date": "today"}, "benchmarks": [
 {"name": "W1_Write/zoqmap/4096/real_time_median", "run_name": "W1_Write/zoqmap/4096/real_time",
  "run_type": "aggregate", "aggregate_name": "median", "real_time": 100.0, "time_unit": "ms",
  "bytes_per_second": 2.0e9},
 {"name": "W1_Write/zoqmap/4096/real_time_mean", "run_name": "W1_Write/zoqmap/4096/real_time",
  "run_type": "aggregate", "aggregate_name": "mean", "real_time": 900.0, "time_unit": "ms",
  "bytes_per_second": 1.0e8},
 {"name": "W1_Write/whole_file_mmap/4096/real_time_median",
  "run_name": "W1_Write/whole_file_mmap/4096/real_time", "run_type": "aggregate",
  "aggregate_name": "median", "real_time": 150.0, "time_unit": "ms", "bytes_per_second": 1.5e9}]}
JSON
if command -v gnuplot >/dev/null; then
    python3 "$report" "$work/w1.json" "$work/w1" >"$work/out" 2>&1 || fail "W1: $(cat "$work/out")"
    grep -qF "| W1_Write 4096 | zoqmap | 100.0 ms | 2.00 GB/s | 1.50x |" "$work/w1/table.md" ||
        fail "W1 table: $(cat "$work/w1/table.md" 2>/dev/null)"
    [ -s "$work/w1/throughput.png" ] || fail "no chart with W1 rows"
    [ "$(ls "$work/w1")" = "$(printf 'table.md\nthroughput.png')" ] ||
        fail "left behind: $(ls "$work/w1")"
    # A later run without W1/W2 rows must not leave the old chart behind as its own.
    python3 "$report" "$work/w3.json" "$work/w1" >/dev/null 2>&1 || fail "W3 over W1"
    [ -e "$work/w1/throughput.png" ] && fail "an earlier run's chart left in place"
else
    echo "no gnuplot: chart rows skipped"
fi
[ $failures -eq 0 ] && echo "PASS"
exit $((failures > 0))
