"""`_Arrow`: answer columns and frames taken by pyarrow, polars, pandas and
nanoarrow through the Arrow PyCapsule interface. The objects come from the
test probe (column_arrow, frame_arrow) until the frame functions make them."""
import gc
import math
import threading
import weakref

import pytest

import velquorin._velquorin as m

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")
na = pytest.importorskip("nanoarrow")
from nanoarrow.c_array import c_array_from_buffers  # noqa: E402

FAILURES_IN = (["q1", "q2"], [[None, ("backend", "no answer")], [], [("local", "cut")]])
FAILURES_OUT = [
    {"q1": None, "q2": {"failed": {"kind": "backend", "cause": "no answer"}}},
    None,
    {"q1": {"failed": {"kind": "local", "cause": "cut"}}, "q2": None},
]
FAILED_TYPE = pl.Struct({"failed": pl.Struct({"kind": pl.String, "cause": pl.String})})

# (cell kind, cells given to the probe, the values every consumer reads, the
# polars type)
COLUMNS = [
    ("b", [True, None, False, 3], [True, None, False, True], pl.Boolean),
    ("b", [True, False], [True, False], pl.Boolean),
    ("g", [1.5, None, -0.25], [1.5, None, -0.25], pl.Float64),
    ("l", [1, -2, 2**63 - 1], [1, -2, 2**63 - 1], pl.Int64),
    ("u", ["a", None, "", "é"], ["a", None, "", "é"], pl.String),
    ("+l", [["a", "b"], None, [], [""]], [["a", "b"], None, [], [""]], pl.List(pl.String)),
    ("+s", FAILURES_IN, FAILURES_OUT, pl.Struct({"q1": FAILED_TYPE, "q2": FAILED_TYPE})),
    ("b", [], [], pl.Boolean),
    ("g", [], [], pl.Float64),
    ("l", [], [], pl.Int64),
    ("u", [], [], pl.String),
    ("+l", [], [], pl.List(pl.String)),
    ("+s", (["q"], []), [], pl.Struct({"q": FAILED_TYPE})),
]


def plain(value):
    """A consumer's value in plain Python: None for NaN or NA, lists for arrays."""
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "tolist") and not isinstance(value, (str, bytes)):
        return value.tolist()
    return value


def validated(array):
    """Checks `array` with nanoarrow's full validation (its default one for
    nested arrays, whose full validation nanoarrow leaves out), children
    included."""
    view = array.view()
    for i in range(array.n_children):
        validated(array.child(i))
    if array.n_children == 0:
        c_array_from_buffers(array.schema, array.length, [view.buffer(i) for i in range(view.n_buffers)],
                             array.null_count, array.offset, validation_level="full")


def nanoarrow_array(value):
    array = na.c_array(value)
    validated(array)
    return na.Array(array).to_pylist()


CONSUMERS = {
    "pa.array": lambda v: pa.array(v).to_pylist(),
    "pa.chunked_array": lambda v: pa.chunked_array(v).to_pylist(),
    "pl.Series": lambda v: pl.Series(v).to_list(),
    "pd.Series.from_arrow": lambda v: [plain(x) for x in pd.Series.from_arrow(v).tolist()],
    "nanoarrow.c_array": nanoarrow_array,
    "nanoarrow.c_array_stream": lambda v: na.Array(na.c_array_stream(v)).to_pylist(),
}


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("kind,cells,expected,polars_type", COLUMNS,
                         ids=[f"{c[0]}-{len(c[2])}rows" for c in COLUMNS])
def test_columns_round_trip(probe, consumer, kind, cells, expected, polars_type):
    value = probe.column_arrow(kind, cells, "answer")
    assert CONSUMERS[consumer](value) == expected
    assert pl.Series(probe.column_arrow(kind, cells, "answer")).dtype == polars_type


def test_int64_column_is_never_null(probe):
    array = pa.array(probe.column_arrow("l", [1, 2], "n"))
    assert array.null_count == 0 and array.buffers()[0] is None
    assert pa.array(probe.column_arrow("b", [True, None], "b")).buffers()[0] is not None


def polars_frame():
    first = pl.DataFrame({"id": [1, 2], "text": ["a", None], "score": [0.5, 1.5]})
    second = pl.DataFrame({"id": [3], "text": ["c"], "score": [2.5]})
    return pl.concat([first, second], rechunk=False)


def pyarrow_frame():
    return pa.Table.from_batches([
        pa.record_batch({"id": [1, 2], "text": ["a", None], "score": [0.5, 1.5]}),
        pa.record_batch({"id": [3], "text": ["c"], "score": [2.5]}),
    ])


NEW_COLUMNS = [("ok", "b", [True, None, False]), ("failed", "+s", (["ok"], [[], [("backend", "x")], []]))]
FRAME_ROWS = {
    "id": [1, 2, 3],
    "text": ["a", None, "c"],
    "score": [0.5, 1.5, 2.5],
    "ok": [True, None, False],
    "failed": [None, {"ok": {"failed": {"kind": "backend", "cause": "x"}}}, None],
}

FRAME_CONSUMERS = {
    "pl.DataFrame": lambda v: pl.DataFrame(v).to_dict(as_series=False),
    "pa.table": lambda v: pa.table(v).to_pydict(),
    "pa.RecordBatchReader.from_stream": lambda v: pa.RecordBatchReader.from_stream(v).read_all().to_pydict(),
    "pd.DataFrame.from_arrow": lambda v: {
        name: [plain(x) for x in column.tolist()]
        for name, column in pd.DataFrame.from_arrow(v).items()},
}


@pytest.mark.parametrize("consumer", FRAME_CONSUMERS)
@pytest.mark.parametrize("make", [polars_frame, pyarrow_frame])
def test_frames_round_trip(probe, consumer, make):
    value = probe.frame_arrow(make(), "text", NEW_COLUMNS)
    got = FRAME_CONSUMERS[consumer](value)
    assert list(got) == list(FRAME_ROWS)
    assert got == FRAME_ROWS


def test_frame_hides_the_array_method(probe):
    value = probe.frame_arrow(pyarrow_frame(), "text", NEW_COLUMNS)
    assert not hasattr(value, "__arrow_c_array__")
    with pytest.raises(AttributeError, match="^a frame result is taken with __arrow_c_stream__$"):
        value.__arrow_c_array__
    with pytest.raises(probe.UsageError, match="^this Arrow result was already taken$"):
        type(value).__arrow_c_array__(value)
    # The frame stayed for the stream; once taken, the method is found again
    # and refuses.
    assert pa.table(value).num_rows == 3
    assert hasattr(value, "__arrow_c_array__")
    # A column keeps both methods.
    assert hasattr(probe.column_arrow("u", ["a"], "c"), "__arrow_c_array__")


def test_frame_of_no_batches(probe):
    empty = pa.Table.from_batches([], schema=pa.schema([("text", pa.string())]))
    table = pa.table(probe.frame_arrow(empty, "text", [("ok", "b", [])]))
    assert table.num_rows == 0
    assert table.column_names == ["text", "ok"]


def test_frame_refuses_a_taken_name(probe):
    with pytest.raises(probe.UsageError,
                       match="^the frame already has a column named 'id'; rename it first$"):
        probe.frame_arrow(pyarrow_frame(), "text", [("id", "b", [True, True, True])])


def test_aliased_columns_are_not_copied(probe):
    table = pyarrow_frame()
    value = probe.frame_arrow(table, "text", [("ok", "b", [True, None, False])])
    got = pa.table(value)
    for batch in range(2):
        theirs = table.column("score").chunk(batch).buffers()[1]
        ours = got.column("score").chunk(batch).buffers()[1]
        assert ours.address == theirs.address
        assert got.column("text").chunk(batch).buffers()[2].address == \
            table.column("text").chunk(batch).buffers()[2].address


def test_aliased_column_outlives_the_arrow_and_the_stream(probe):
    value = probe.frame_arrow(pyarrow_frame(), "text", [("ok", "b", [True, None, False])])
    capsule = value.__arrow_c_stream__()
    reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    table = reader.read_all()
    del value, capsule, reader
    gc.collect()
    assert table.column("text").to_pylist() == ["a", None, "c"]


def test_the_producer_frame_is_released_once_after_every_holder(probe):
    probe.reset_release_calls()
    stream = probe.producer_stream(batches=[["a", "b"], ["c"]], column="text")

    class Frame:
        def __arrow_c_stream__(self, requested_schema=None):
            return stream

    value = probe.frame_arrow(Frame(), "text", [("ok", "b", [True, False, None])])
    table = pa.table(value)
    assert probe.release_calls() == []
    del value
    gc.collect()
    assert probe.release_calls() == []
    assert table.column("text").to_pylist() == ["a", "b", "c"]
    del table
    gc.collect()
    calls = probe.release_calls()
    assert sorted(calls) == sorted(set(calls)) and "stream" in calls


def test_unconsumed_capsules_release_everything(probe):
    before = probe.live_keeps()
    allocated = pa.total_allocated_bytes()
    for _ in range(3):
        probe.column_arrow("+l", [["a"], None], "c").__arrow_c_array__()
        probe.column_arrow("u", ["a"], "c").__arrow_c_stream__()
        probe.frame_arrow(pyarrow_frame(), "text", NEW_COLUMNS).__arrow_c_stream__()
    gc.collect()
    assert probe.live_keeps() == before
    assert pa.total_allocated_bytes() == allocated


def usage(probe, call):
    with pytest.raises(probe.UsageError, match="^this Arrow result was already taken$") as caught:
        call()
    assert caught.value.kind == "usage"
    assert caught.value.retryable is False


@pytest.mark.parametrize("first", ["__arrow_c_array__", "__arrow_c_stream__"])
@pytest.mark.parametrize("second", ["__arrow_c_array__", "__arrow_c_stream__"])
def test_a_second_take_is_refused(probe, first, second):
    value = probe.column_arrow("u", ["a"], "c")
    getattr(value, first)()
    usage(probe, getattr(value, second))


class _Stream:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


TAKEN = {
    "__arrow_c_array__": lambda taken: pa.Array._import_from_c_capsule(*taken).to_pylist(),
    "__arrow_c_stream__": lambda taken: pa.chunked_array(_Stream(taken)).to_pylist(),
}


@pytest.mark.parametrize("method", TAKEN)
@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((None,), {}),
    (("anything",), {}),
    ((), {"requested_schema": None}),
    ((), {"requested_schema": pa.schema([("x", pa.int8())])}),
])
def test_requested_schema_changes_nothing(probe, method, args, kwargs):
    taken = getattr(probe.column_arrow("g", [1.0, None], "c"), method)(*args, **kwargs)
    assert TAKEN[method](taken) == [1.0, None]


def test_a_call_from_another_thread_is_refused(probe):
    value = probe.column_arrow("u", ["a"], "c")
    caught = []

    def take():
        try:
            value.__arrow_c_stream__()
        except RuntimeError as error:
            caught.append(str(error))

    thread = threading.Thread(target=take)
    thread.start()
    thread.join(timeout=30)
    assert caught == ["this Arrow result belongs to the thread that made it"]
    assert pl.Series(value).to_list() == ["a"]  # still untaken


def test_dies_on_another_thread(probe):
    before = probe.live_keeps()
    holder = [probe.frame_arrow(pyarrow_frame(), "text", NEW_COLUMNS)]
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join(timeout=30)
    gc.collect()
    assert probe.live_keeps() == before


def test_the_class(probe):
    arrow_class = m._Arrow
    assert arrow_class.__module__ == "velquorin._velquorin"
    assert arrow_class.__doc__ == (
        "An answer column or a frame. `pl.Series(value)` or `pl.DataFrame(value)`\n"
        "takes it once, through the Arrow PyCapsule interface.")
    for method in ("__arrow_c_array__", "__arrow_c_stream__"):
        assert getattr(arrow_class, method).__text_signature__ == "($self, requested_schema=None)"
        assert getattr(arrow_class, method).__doc__ is None
    with pytest.raises(TypeError):
        arrow_class()
    with pytest.raises(TypeError):
        object.__new__(arrow_class)
    with pytest.raises(TypeError):
        type("Sub", (arrow_class,), {})
    value = probe.column_arrow("u", ["a"], "c")
    with pytest.raises(TypeError):
        weakref.ref(value)
    with pytest.raises(AttributeError):
        value.extra = 1
