#!/bin/sh
# Runs the posting benchmark once per width, each in a process of its own
# (the process width is fixed once), with the client-only floor beside it
# in the same process. Usage: bench/posting.sh BUILD_DIR [benchmark flags]
set -eu
bench="$1/core-library/velquorin_bench"
shift
for width in 1 4 16; do
  "$bench" --benchmark_filter="^(PostingPath|ClientOnly)/width:$width/" \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
done
