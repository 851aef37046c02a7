"""Figures for the Arrow export, run by hand against the installed wheel and
the probe module
(PYTHONPATH=build/core/probe python tests/python/bench_arrow_export.py):

For a 1,000,000-row Float64 answer column and a 1,000,000-row Utf8 answer
column of short texts, in one pass, medians of 5 runs:
- build: the column's buffers from cells already held (Cells::array and
  its schema, into an `_Arrow`);
- export + import: `pa.array(value)`, which takes the column through the
  PyCapsule interface (schema and array laid out, capsules, pyarrow's
  import of the buffers by address);
- all in: the two together.
Beside them, in the same run: a plain numpy copy of the same bytes (the
column's buffers as pyarrow sees them), pyarrow building the same column
from a Python list, and, for scale only, `pa.array` of a numpy float64
array (zero-copy, so no floor for a copy).

The values are read from Python into cells once, outside the timings: the
answers of a real call arrive as cells.

Then a frame whose input columns are aliased: a one-batch pyarrow table of
1,000 and of 1,000,000 rows (a text and a float64 column) re-exported
through `frame_arrow` with no new column, and taken by `pa.table(value)`:
the export + import medians of both sizes and their ratio, beside the check
that every buffer pyarrow sees is the input's own (same addresses). The
frame build (reading the input) is timed apart and is not the export. The
build of the large frame streams through tens of megabytes and leaves the
export to run with cold caches, which the small one does not; so the
export is timed both right after the build and after 64 MB were read,
which leaves both sizes equally cold.
/proc/loadavg is printed beside the figures."""
import statistics
import time

import numpy as np
import pyarrow as pa

import _velquorin_probe as probe
from helpers import loadavg, median_seconds

ROWS = 1_000_000
RUNS = 5


def median_ms(samples):
    return statistics.median(samples) * 1e3


def timed(body):
    start = time.perf_counter()
    value = body()
    return time.perf_counter() - start, value


def median_of(body):
    return median_seconds(body, RUNS) * 1e3


def column(kind, values, arrow_type):
    """The build, export + import and all-in medians (ms) for one column,
    with its floors."""
    held = probe.held_cells(kind, values)
    build, export, total = [], [], []
    for _ in range(RUNS):
        b, value = timed(lambda: probe.column_of_cells(held, "answer"))
        e, imported = timed(lambda: pa.array(value))
        build.append(b)
        export.append(e)
        total.append(b + e)
        del value, imported
    check = pa.array(probe.column_of_cells(held, "answer"))
    assert check.type == arrow_type and len(check) == ROWS, check.type
    assert check.slice(ROWS - 3).to_pylist() == values[-3:]

    # The same bytes, copied by numpy: every buffer the column hands out.
    buffers = [np.frombuffer(b, dtype=np.uint8) for b in check.buffers() if b is not None]
    numpy_copy = median_of(lambda: [np.copy(b) for b in buffers])
    from_list = median_of(lambda: pa.array(values, type=arrow_type))
    size = sum(b.nbytes for b in buffers)
    return {"build": median_ms(build), "export + import": median_ms(export),
            "all in": median_ms(total), "numpy copy": numpy_copy,
            "pyarrow from list": from_list, "bytes": size}


def report(name, figures):
    floor = figures["numpy copy"]
    listed = figures["pyarrow from list"]
    print(f"{name} ({figures['bytes']:,} bytes of buffers), load average {loadavg()}:")
    for stage in ("build", "export + import", "all in"):
        ms = figures[stage]
        print(f"  {stage:<16} {ms:9.3f} ms  {ms / floor:7.2f}x the numpy copy  "
              f"{ms / listed:6.3f}x pyarrow from a list")
    print(f"  {'numpy copy':<16} {floor:9.3f} ms")
    print(f"  {'pyarrow from list':<16} {listed:9.3f} ms")


COLD = np.ones(8_000_000)  # 64 MB, read to leave the caches cold


def aliased(rows, cold):
    """The frame build and export + import medians (ms) of a frame of `rows`
    rows whose columns are all aliased, the caches made cold before the
    export if `cold`; asserts no byte was copied."""
    table = pa.table({"text": [f"t{i % 10}" for i in range(rows)],
                      "score": np.arange(rows, dtype=np.float64)})
    build, export = [], []
    for _ in range(RUNS):
        b, value = timed(lambda: probe.frame_arrow(table, "text", []))
        if cold:
            COLD.sum()
        e, got = timed(lambda: pa.table(value))
        build.append(b)
        export.append(e)
        for name in ("text", "score"):
            theirs = table.column(name).chunk(0).buffers()
            ours = got.column(name).chunk(0).buffers()
            assert [b.address if b else None for b in ours] == \
                [b.address if b else None for b in theirs], name
        del value, got
    return median_ms(build), median_ms(export)


def main():
    print(f"load average before: {loadavg()}")
    floats = [i * 0.25 for i in range(ROWS)]
    texts = [("yes", "no", "delivery", "quality")[i % 4] + f" {i % 100}" for i in range(ROWS)]
    report("Float64", column("g", floats, pa.float64()))
    report("Utf8", column("u", texts, pa.string()))
    numbers = np.arange(ROWS, dtype=np.float64)
    zero_copy = median_of(lambda: pa.array(numbers))
    print(f"for scale, pa.array of a numpy float64 array (zero-copy): {zero_copy:.4f} ms, "
          f"load average {loadavg()}")
    print(f"aliased frame (no byte copied: addresses equal), load average {loadavg()}:")
    for cold, label in ((False, "export + import right after the build"),
                        (True, "export + import, caches equally cold")):
        small_build, small = aliased(1_000, cold)
        large_build, large = aliased(ROWS, cold)
        print(f"  {label}: 1,000 rows {small:7.3f} ms  1,000,000 rows {large:7.3f} ms  "
              f"ratio {large / small:5.2f}  (load average {loadavg()})")
    print(f"  frame build (not the export): 1,000 rows {small_build:7.3f} ms  "
          f"1,000,000 rows {large_build:7.3f} ms")
    print(f"load average after: {loadavg()}")


if __name__ == "__main__":
    main()
