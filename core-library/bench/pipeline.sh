#!/bin/sh
# The pipeline's figures, in one go:
# - engine overhead per record: Engine::ask_all over 100,000 records against
#   the bare floor in the same process, 5 repetitions, with the ratios of
#   the medians (real time and CPU time per record);
# - memory: the peak resident size of a run over 100,000 and over 1,000,000
#   records, each in a process of its own, 3 runs each, with the ratio of
#   the medians, with a cache folder (each record looked up, every answer
#   written), a recording folder (written only) or none.
# Usage: core-library/bench/pipeline.sh BUILD_DIR [repetitions] [cache|record|none]
set -eu
dir="$1/core-library"
reps="${2:-5}"
store="${3:-cache}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$dir/velquorin_bench" --benchmark_filter='^Pipeline' --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for r in runs:
    if r.get("run_type") != "iteration" or r.get("error_occurred"):
        continue
    by.setdefault(r["run_name"].split("/")[0], []).append(r)
def med(name, field):
    return statistics.median(r[field] for r in by[name])
for name in sorted(by):
    print(f"{name}: median {med(name, 'real_time'):.0f} ms, "
          f"{med(name, 'cpu_us_per_record'):.2f} CPU us/record, "
          f"{med(name, 'requests'):.0f} requests, {len(by[name])} runs")
for name in ("PipelineEngineRecord", "PipelineEngineCache"):
    if name in by and "PipelineFloor" in by:
        print(f"{name} / PipelineFloor: time {med(name, 'real_time') / med('PipelineFloor', 'real_time'):.2f}x, "
              f"CPU {med(name, 'cpu_us_per_record') / med('PipelineFloor', 'cpu_us_per_record'):.2f}x")
PY
echo "load average after overhead: $(cut -d' ' -f1-3 /proc/loadavg)"
for records in 100000 1000000; do
  for run in 1 2 3; do
    "$dir/velquorin_bench_memory" "$records" "$store"
  done
done | tee "$out"
python3 - "$out" <<'PY'
import statistics, sys
peaks = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=") for kv in line.split())
    peaks.setdefault(int(f["records"]), []).append(int(f["peak_rss_kib"]))
small, large = (statistics.median(peaks[n]) for n in (100000, 1000000))
print(f"peak RSS median: {small:.0f} KiB (100,000), {large:.0f} KiB (1,000,000), ratio {large / small:.2f}x")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
