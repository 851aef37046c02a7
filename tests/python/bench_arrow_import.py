"""Figures for the Arrow import, run by hand against the installed wheel and
the probe module
(PYTHONPATH=build/core/probe python tests/python/bench_arrow_import.py):

- mincore calls of one read of a 1,000,000-row column of short strings,
  beside the same read of 1,000 rows (the count must not grow with rows);
- import plus read of 1,000,000 short rows, pyarrow "u" and polars "vu",
  as a ratio to one bytes.decode('utf-8') pass over the same bytes in the
  same run, with pyarrow's to_pylist() on the same column for scale.

Medians of 7 runs; the load average is printed beside the figures."""
import polars as pl
import pyarrow as pa

import _velquorin_probe as probe
from helpers import loadavg, median_seconds

ROWS = 1_000_000
RUNS = 7


def main():
    texts = [f"row {i}" for i in range(ROWS)]
    arrow = pa.array(texts)
    polars = pl.Series(texts)
    data = arrow.buffers()[2].to_pybytes()
    print(f"load average before: {loadavg()}")
    for name, small, large in [("pyarrow u", pa.array(texts[:1000]), arrow),
                               ("polars vu", pl.Series(texts[:1000]), polars)]:
        counts = []
        for column in (small, large):
            before = probe.mincore_calls()
            probe.column_count(column)
            counts.append(probe.mincore_calls() - before)
        print(f"{name}: mincore calls for 1,000 rows {counts[0]}, for {ROWS:,} rows {counts[1]}")
    decode = median_seconds(lambda: data.decode("utf-8"), RUNS)
    print(f"bytes.decode over {len(data):,} bytes: {decode * 1e3:.2f} ms")
    for name, column in [("pyarrow u", arrow), ("polars vu", polars)]:
        read = median_seconds(lambda: probe.column_count(column), RUNS)
        print(f"{name}: import + read {read * 1e3:.2f} ms, {read / decode:.2f}x the decode pass")
    to_pylist = median_seconds(arrow.to_pylist, RUNS)
    print(f"pyarrow to_pylist: {to_pylist * 1e3:.2f} ms, {to_pylist / decode:.2f}x the decode pass")
    print(f"load average after: {loadavg()}")


if __name__ == "__main__":
    main()
