"""Arrow import with real pandas, polars and pyarrow objects, through the
test-only probe module: rows and nulls of every text layout, frames read by
name, refusals, hostile producers, memory given back, and the exit gate."""
import gc
import textwrap

import pytest

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")
np = pytest.importorskip("numpy")

import velquorin._velquorin as vq  # noqa: E402

# The probe module (conftest's `probe` fixture) and its exception classes:
# the probe runs the module's execution step, so it has its own copies.
probe = None


class Usage:
    """Stands for the probe's UsageError in the tables below."""


@pytest.fixture(autouse=True)
def _probe(probe):
    globals()["probe"] = probe

LONG = "a string longer than twelve bytes"


def _rechunked():
    return pl.concat([pl.Series([LONG + " one"]), pl.Series([None, LONG + " two"])], rechunk=True)


ROWS = [
    ("pyarrow utf8", lambda: pa.array(["a", None, "é", ""]), ["a", None, "é", ""]),
    ("pyarrow sliced", lambda: pa.array(["x", "a", None, "b"]).slice(1), ["a", None, "b"]),
    ("pyarrow chunked", lambda: pa.chunked_array([["a"], [None, "b"]]), ["a", None, "b"]),
    ("pyarrow large_string", lambda: pa.array(["a", None], type=pa.large_string()), ["a", None]),
    ("pyarrow string_view", lambda: pa.array([LONG, None, "short"], type=pa.string_view()),
     [LONG, None, "short"]),
    ("polars short", lambda: pl.Series(["a", None, "b"]), ["a", None, "b"]),
    ("polars long", lambda: pl.Series([LONG, None, LONG + "!"]), [LONG, None, LONG + "!"]),
    ("polars sliced", lambda: pl.Series(["x", LONG, None, "y"]).slice(1, 2), [LONG, None]),
    ("polars rechunked", _rechunked, [LONG + " one", None, LONG + " two"]),
    ("pandas str with NaN", lambda: pd.Series(["a", np.nan, "b"]), ["a", None, "b"]),
    ("pandas object", lambda: pd.Series(["a", None, "é"], dtype=object), ["a", None, "é"]),
    ("pandas string[python]", lambda: pd.Series(["a", None], dtype="string[python]"), ["a", None]),
]


@pytest.mark.parametrize("make, expected", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_column_rows_and_nulls(make, expected):
    assert probe.column_rows(make()) == expected


def _batches():
    one = pa.record_batch({"id": [1, 2], "text": ["a", None]})
    two = pa.record_batch({"id": [3], "text": ["c"]})
    return one, two


FRAMES = [
    ("polars", lambda: pl.DataFrame({"id": [1, 2, 3], "text": ["a", None, "c"]}),
     (["a", None, "c"], ["id", "text"], 1)),
    ("polars sliced", lambda: pl.DataFrame({"id": [1, 2, 3], "text": ["a", None, "c"]}).slice(1, 2),
     ([None, "c"], ["id", "text"], 1)),
    ("pyarrow table", lambda: pa.table({"id": [1, 2], "text": ["a", None]}), (["a", None], ["id", "text"], 1)),
    ("pyarrow reader", lambda: pa.RecordBatchReader.from_batches(_batches()[0].schema, _batches()),
     (["a", None, "c"], ["id", "text"], 2)),
    ("pyarrow multi-batch table", lambda: pa.Table.from_batches(_batches()), (["a", None, "c"], ["id", "text"], 2)),
    ("pandas", lambda: pd.DataFrame({"id": [1, 2], "text": ["a", np.nan]}), (["a", None], ["id", "text"], 1)),
]


@pytest.mark.parametrize("make, expected", [f[1:] for f in FRAMES], ids=[f[0] for f in FRAMES])
def test_frame_rows_by_name(make, expected):
    assert probe.frame_rows(make(), "text") == expected


class NoCapsules:
    """Stands for a pandas 2.2 Series: no capsule method at all."""


class RaisingProperty:
    @property
    def __arrow_c_stream__(self):
        raise RuntimeError("the producer's own failure")


REFUSALS = [
    ("dictionary", lambda: pa.array(["a", "b", "a"]).dictionary_encode(), Usage,
     "a dictionary-encoded column is not read; cast it to text first"),
    ("polars categorical", lambda: pl.Series(["a", "b"]).cast(pl.Categorical), Usage,
     "a dictionary-encoded column is not read; cast it to text first"),
    ("polars int64", lambda: pl.Series([1, 2]), Usage, "the column's Arrow format is 'l', not text"),
    ("polars binary", lambda: pl.Series([b"a"]), Usage, "the column's Arrow format is 'vz', not text"),
    ("polars list", lambda: pl.Series([["a"]]), Usage, "a nested column is not a column of text"),
    ("pyarrow record batch", lambda: _batches()[0], Usage,
     'a data frame is not a column; pass df["name"], or annotate with on='),
    ("polars frame as a column", lambda: pl.DataFrame({"text": ["a"]}), Usage,
     'a data frame is not a column; pass df["name"], or annotate with on='),
    ("no capsule method", NoCapsules, AttributeError, "__arrow_c_array__"),
    ("polars lazy frame", lambda: pl.LazyFrame({"a": [1]}), AttributeError, "__arrow_c_array__"),
    ("a raising property", RaisingProperty, RuntimeError, "the producer's own failure"),
]


@pytest.mark.parametrize("make, error, text", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_column_refusals(make, error, text):
    with pytest.raises(probe.UsageError if error is Usage else error) as caught:
        probe.column_rows(make())
    if error is Usage:
        assert str(caught.value) == text
        assert caught.value.kind == "usage" and caught.value.retryable is False
    else:
        assert text in str(caught.value)


def test_frame_without_the_column():
    with pytest.raises(probe.UsageError, match="^the frame has no column named 'x'$"):
        probe.frame_rows(pl.DataFrame({"text": ["a"]}), "x")


class Stream:
    """A producer object whose stream comes from the probe's C producer."""

    def __init__(self, **script):
        self.script = script

    def __arrow_c_stream__(self, requested_schema=None):
        return probe.producer_stream(**self.script)


class Array:
    def __init__(self, shape=None, **script):
        self.script = script
        self.shape = shape

    def __arrow_c_array__(self, requested_schema=None):
        pair = probe.producer_array(**self.script)
        return self.shape(pair) if self.shape else pair


class NotCapsule:
    def __arrow_c_stream__(self, requested_schema=None):
        return object()


HOSTILE = [
    ("a capsule of another name", Array(rows=["a"], array_name="arrow_array_x"), ValueError, "incorrect name",
     ["array 0", "schema"]),
    ("a stream that gives no capsule", NotCapsule(), TypeError, "not a capsule", []),
    ("a 3-tuple", Array(shape=lambda p: (p[0], p[1], p[1]), rows=["a"]), ValueError, "3 items",
     ["array 0", "schema"]),
    ("a list, not a tuple", Array(shape=list, rows=["a"]), TypeError, "no tuple", ["array 0", "schema"]),
    ("get_schema fails with a text", Stream(fail="schema", error="the producer's schema failed"),
     Usage, "the producer's schema failed", ["stream"]),
    ("get_schema fails with a null text", Stream(fail="schema", text="null"), Usage,
     "the Arrow stream would not name its schema", ["stream"]),
    ("get_schema fails with bytes that are not UTF-8", Stream(fail="schema", text="not_utf8"), Usage,
     "the Arrow stream would not name its schema", ["stream"]),
    ("get_next fails after two batches", Stream(batches=[["a"], ["b"], ["c"]], fail="next", fail_at=2),
     Usage, "the producer failed", ["array 0", "array 1", "schema", "stream"]),
    ("values on an unmapped page", Array(rows=["ab"], hostile="unmapped_values"), Usage,
     "the column's buffers declare bytes this process cannot read", ["array 0", "schema"]),
    ("offsets past their values", Array(rows=["ab"], hostile="offsets_past_values"), Usage,
     "the column's buffers declare bytes this process cannot read", ["array 0", "schema"]),
    ("an already released schema", Array(rows=["a"], schema_released=True), Usage,
     "the Arrow schema was already released", ["array 0", "schema"]),
    ("an already released array", Array(rows=["a"], array_released=True), Usage,
     "the Arrow array was already released", ["array 0", "schema"]),
]


@pytest.mark.parametrize("producer, error, text, released", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_producers(producer, error, text, released):
    probe.reset_release_calls()
    with pytest.raises(probe.UsageError if error is Usage else error) as caught:
        probe.column_rows(producer)
    assert text in str(caught.value)
    # Every structure made is released exactly once: by the import, by the
    # capsule's destructor when nothing was moved, or by the producer itself
    # before it handed a released structure over.
    gc.collect()
    assert sorted(probe.release_calls()) == sorted(released)


def test_a_format_just_before_a_guard_page_is_read():
    probe.reset_release_calls()
    assert probe.column_rows(Array(rows=["a", None], hostile="format_before_guard")) == ["a", None]
    assert probe.release_calls() == ["array 0", "schema"]


def test_the_producer_runs_without_the_interpreter_lock(run_python):
    # Each get_next of this stream waits for a thread of the producer's own
    # that attaches to the interpreter: held across the producer's calls,
    # the lock would keep that thread, and the import, waiting for good.
    out = run_python(textwrap.dedent("""
        import _velquorin_probe as probe
        class Stream:
            def __arrow_c_stream__(self, requested_schema=None):
                return probe.producer_stream(batches=[["a"], [None, "b"]], attach_in_next=True)
        print(probe.column_rows(Stream()))
        print(probe.release_calls())
    """), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['a', None, 'b']",
                                       "['array 0', 'array 1', 'schema', 'stream']"]


def test_a_stream_wins_over_the_array_capsule():
    class Both(Stream):
        def __arrow_c_array__(self, requested_schema=None):
            raise AssertionError("the stream wins")

    probe.reset_release_calls()
    assert probe.column_rows(Both(batches=[["a"], [None]])) == ["a", None]
    assert probe.release_calls() == ["array 0", "array 1", "schema", "stream"]


class TestMemory:
    """pyarrow's allocator returns to where it began once imports are dropped."""

    def _settled(self, body):
        gc.collect()
        before = pa.total_allocated_bytes()
        body()
        gc.collect()
        assert pa.total_allocated_bytes() == before

    def test_arrays_and_tables(self):
        def body():
            assert len(probe.column_rows(pa.array([LONG] * 1000))) == 1000
            assert len(probe.frame_rows(pa.table({"text": [LONG] * 1000}), "text")[0]) == 1000

        self._settled(body)

    def test_failed_stream_import(self):
        def body():
            with pytest.raises(probe.UsageError):
                probe.column_rows(pa.table({"n": pa.array([1] * 100, type=pa.int64())}))

        self._settled(body)

    def test_drops_on_another_thread(self):
        def body():
            probe.drop_on_thread(probe.hold(pa.array([LONG] * 1000), True))
            probe.drop_on_thread(probe.hold(pa.table({"text": [LONG] * 1000}), False))

        self._settled(body)


def test_nothing_is_released_after_the_gate_closes(run_python):
    out = run_python(textwrap.dedent("""
        import _velquorin_probe as probe
        class Stream:
            def __init__(self, **s): self.s = s
            def __arrow_c_stream__(self, requested_schema=None): return probe.producer_stream(**self.s)
        class Array:
            def __arrow_c_array__(self, requested_schema=None): return probe.producer_array(rows=["a"])
        gated = probe.hold(Array(), True)
        frame = probe.hold(Stream(batches=[["a"]], column="text"), False)
        probe.exit_gate()
        probe.drop_on_thread(gated)
        probe.drop_on_thread(frame)
        print(probe.release_calls())
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_the_module_registers_its_exit_gate(run_python):
    assert vq.__all__[-1] == "_exit_gate"
    assert vq._exit_gate.__doc__ == "The `atexit` hook: close the gate, and wait for releases under way."
    assert vq._exit_gate.__text_signature__ == "()"
    out = run_python(textwrap.dedent("""
        import atexit
        before = atexit._ncallbacks()
        import velquorin._velquorin as vq
        print(atexit._ncallbacks() - before)
        print(vq._exit_gate(), vq._exit_gate())
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "None", "None"]


@pytest.mark.parametrize("make", [lambda n: pl.Series([f"row {i}" for i in range(n)]),
                                  lambda n: pa.array([f"row {i}" for i in range(n)])],
                         ids=["polars inline views", "pyarrow utf8"])
def test_each_buffer_is_tested_once_whatever_the_row_count(make):
    counts = []
    for rows in (1_000, 1_000_000):
        column = make(rows)
        before = probe.mincore_calls()
        assert probe.column_count(column) == rows
        counts.append(probe.mincore_calls() - before)
    assert counts[0] == counts[1]


def test_a_view_column_tests_one_span_per_data_buffer():
    # polars splits long strings over several data buffers (at most 61 fit
    # the buffer table), so the count follows the buffers, not the rows.
    column = pl.Series([f"{LONG} {i}" for i in range(1_000_000)])
    before = probe.mincore_calls()
    assert probe.column_count(column) == 1_000_000
    assert probe.mincore_calls() - before <= 64


def test_calls_into_the_object_run_at_depth_zero():
    # The probe's entry runs its work at a raised depth; the attribute test
    # and the capsule request run at 0. An AttributeError of the stream
    # attribute means "no stream", so the array capsule is asked for next.
    seen = []

    class Spy:
        @property
        def __arrow_c_stream__(self):
            seen.append(("stream", probe.depth()))
            raise AttributeError("no stream here")

        def __arrow_c_array__(self, requested_schema=None):
            seen.append(("array", probe.depth()))
            return probe.producer_array(["a"])

    assert probe.column_rows(Spy()) == ["a"]
    assert seen == [("stream", 0), ("array", 0)]
