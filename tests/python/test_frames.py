"""Frames: _annotate_frame and _recognize_frame over Polars frames, and
_recognize_column, end to end against the fake backend. Only present rows
are asked; the input columns go out again as they came in; every refusal
comes before a request; a cancelled token or Ctrl-C ends a call that waits."""
import os
import textwrap
import threading
import time

import polars as pl
import pyarrow as pa
import pytest

import velquorin._velquorin as vq

pytestmark = pytest.mark.timeout(120)

SET = ('{"version": 1, "questions": {"complaint": {"decide": "Is this a complaint?"}, '
       '"topic": {"choose": "Which topic?", "options": ["delivery", "quality"]}}}')
TABLE = {"in_state": True, "yes": {"late": 0.95, "fine": 0.05},
         "choices": {"parcel": "delivery", "broken": "quality"}}
NAMES = {"labels": {"Ann": "SINGLE"}, "kinds": {"Ann": "PERSON"}}
TEXTS = ["the parcel came late", None, "it was fine", "broken on arrival"]
FRAME_REFUSAL = " with on= takes a Polars or pandas DataFrame; a list of str takes no on="


@pytest.fixture
def engine(fake_backend, home, monkeypatch):
    monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
    fake_backend.table(TABLE)
    return vq._Engine(base_url=fake_backend.base, cache=False)


def questions(text=SET):
    return vq._QuestionSet._from_json(text)


def sent(fake_backend):
    return fake_backend.log()["requests"]


def frame(**extra):
    return pl.DataFrame({"id": [1, 2, 3, 4], "text": TEXTS, **extra})


def spec():
    return vq._Recognize._build([("PERSON", None)], [], None, None)


class Counted:
    """A Polars frame whose stream reads are counted (polars is its package)."""
    __module__ = "polars.dataframe.frame"

    def __init__(self, inner):
        self.inner = inner
        self.reads = 0

    def __arrow_c_stream__(self, requested_schema=None):
        self.reads += 1
        return self.inner.__arrow_c_stream__(requested_schema)


class TestAnnotateFrame:
    def test_only_present_rows_are_asked_and_the_input_columns_stay(self, engine, fake_backend):
        given = frame()
        call = vq._annotate_frame(engine, questions(), given, "text", None, None, None)
        out = pl.DataFrame(call.value)
        assert out.columns == ["id", "text", "complaint", "topic", "failed"]
        assert out["complaint"].to_list() == [True, None, False, True]
        assert out["topic"].to_list() == ["delivery", None, None, "quality"]
        assert out["failed"].to_list() == [None] * 4
        assert call.facts["records"] == 3
        assert all("null" not in r["body"].split('"state"')[-1][:8] for r in sent(fake_backend))
        assert {event["index"] for event in call.details} == {0, 2, 3}

    def test_the_input_columns_keep_their_buffers(self, engine):
        given = frame()
        before = given.to_arrow()
        call = vq._annotate_frame(engine, questions(), given, "text", None, None, None)
        after = pa.table(call.value)
        for name in ("id",):
            old = before.column(name).chunk(0).buffers()[1]
            new = after.column(name).chunk(0).buffers()[1]
            assert new.address == old.address

    def test_a_failing_member_marks_its_rows_and_the_other_answers_stay(self, engine,
                                                                       fake_backend):
        fake_backend.table({**TABLE, "fail": ["Which topic?"]})
        call = vq._annotate_frame(engine, questions(), frame(), "text", None, None, None)
        out = pl.DataFrame(call.value)
        assert out["complaint"].to_list() == [True, None, False, True]
        failed = out["failed"].to_list()
        assert failed[1] is None
        for row in (0, 2, 3):
            assert failed[row]["topic"]["failed"]["kind"] == "backend"
            assert failed[row]["complaint"] is None

    @pytest.mark.parametrize("function", ["annotate", "recognize"])
    @pytest.mark.parametrize("given", [
        lambda: frame().to_pandas(), lambda: frame().to_arrow(), lambda: TEXTS,
    ], ids=["pandas", "pyarrow", "list"])
    def test_only_polars_frames(self, engine, fake_backend, function, given):
        with pytest.raises(vq.UsageError) as raised:
            if function == "annotate":
                vq._annotate_frame(engine, questions(), given(), "text", None, None, None)
            else:
                vq._recognize_frame(engine, spec(), given(), "text", None, None)
        assert str(raised.value) == function + FRAME_REFUSAL
        assert sent(fake_backend) == []

    @pytest.mark.parametrize("make, set_text, batch, deadline, message, read", [
        (frame, SET, "3", None, "batch is 'max' or a whole number of 1 or more", False),
        (frame, SET, None, True, "`deadline_ms` is a whole number of milliseconds", False),
        (lambda: frame().rename({"text": "y"}),
         '{"version": 1, "questions": {"failed": {"decide": "a?"}}}', None, None,
         "the frame has no column named 'text'", True),
        (frame, '{"version": 1, "questions": {"failed": {"decide": "a?"}}}', None, None,
         "the question name failed is reserved for frame failures", True),
        (lambda: frame(topic=[0, 0, 0, 0]), SET, None, None,
         "the frame already has a column named 'topic'; rename it first", True),
        (lambda: frame(failed=[0, 0, 0, 0]), SET, None, None,
         "the frame already has a column named 'failed'; rename it first", True),
    ])
    def test_refused_before_any_request(self, engine, fake_backend, make, set_text, batch,
                                        deadline, message, read):
        given = Counted(make())
        with pytest.raises(vq.UsageError) as raised:
            vq._annotate_frame(engine, questions(set_text), given, "text", batch, deadline, None)
        assert str(raised.value) == message
        assert given.reads == (1 if read else 0)
        assert sent(fake_backend) == []

    @pytest.mark.parametrize("position, name", [
        (0, "engine"), (1, "questions"), (3, "on"), (6, "token")])
    def test_binding_names_the_argument(self, engine, position, name):
        arguments = [engine, questions(), frame(), "text", None, None, None]
        arguments[position] = 5
        with pytest.raises(TypeError, match=name):
            vq._annotate_frame(*arguments)

    def test_every_parameter_is_required(self, engine):
        with pytest.raises(TypeError):
            vq._annotate_frame(engine, questions(), frame(), "text", None, None)
        call = vq._annotate_frame(engine=engine, questions=questions(), records=frame(), on="text",
                                  batch_value=None, deadline=None, token=None)
        assert type(call.value) is vq._Arrow

    @pytest.mark.timeout(90)
    def test_a_cancelled_token_ends_the_wait(self, engine, fake_backend):
        fake_backend.script([{"delay_ms": 60000, "repeat": 10}])
        # The request in flight is awaited until its own time-out ends it:
        # five seconds rather than the default thirty.
        engine = vq._Engine(base_url=fake_backend.base, cache=False, timeout=5)
        token = vq.CancelToken()

        def cancel_once_sent():
            while not sent(fake_backend):  # the request reached the backend
                time.sleep(0.01)
            token.cancel()

        canceller = threading.Thread(target=cancel_once_sent)
        canceller.start()
        with pytest.raises(vq.Cancelled) as raised:
            vq._annotate_frame(engine, questions(), frame(), "text", None, None, token)
        canceller.join(30)
        completion = raised.value.completion.result(timeout=75)
        assert completion.outcome == "failed"


class TestRecognize:
    def test_the_frame_counts_input_rows_from_one(self, engine, fake_backend):
        fake_backend.table(NAMES)
        given = pl.DataFrame({"text": ["Ann came", None, "nobody", "then Ann"]})
        call = vq._recognize_frame(engine, spec(), given, "text", -1, None)
        out = pl.DataFrame(call.value)
        assert out.columns == ["row", "text", "start", "end", "length", "kind", "strength"]
        assert out["row"].to_list() == [1, 4]
        assert out["start"].to_list() == [0, 5]
        assert out["kind"].to_list() == ["PERSON", "PERSON"]

    def test_the_column_gives_none_for_null_rows(self, engine, fake_backend):
        fake_backend.table(NAMES)
        call = vq._recognize_column(engine, spec(), vq._Pandas(["Ann came", None, "nobody"], True),
                                    -1, None)
        assert call.value == [
            [{"text": "Ann", "start": 0, "end": 3, "length": 3, "kind": "PERSON",
              "strength": call.value[0][0]["strength"]}],
            None,
            [],
        ]
        assert list(call.value[0][0]) == ["text", "start", "end", "length", "kind", "strength"]

    def test_one_deadline_is_shared_by_every_row(self, engine, fake_backend):
        # Each row alone answers well within the budget; all rows together do not.
        fake_backend.table(NAMES)
        fake_backend.script([{"delay_ms": 150, "repeat": 40}])
        texts = pa.array(["Ann came", "then Ann", "Ann again", "Ann too", "and Ann"])
        with pytest.raises(vq.DeadlineError) as raised:
            vq._recognize_column(engine, spec(), texts, 400, None)
        assert "400 ms" in str(raised.value)


@pytest.mark.parametrize("call", [
    lambda e, t: vq._annotate_frame(e, questions(), frame(), "text", None, None, t),
    lambda e, t: vq._annotate_column(e, questions(), pa.array(TEXTS), None, None, t),
    lambda e, t: vq._recognize_column(e, spec(), pa.array(["Ann came"]), None, t),
], ids=["annotate frame", "annotate column", "recognize column"])
def test_a_token_cancelled_with_every_record_under_way(fake_backend, home, tmp_path, monkeypatch,
                                                       call):
    # As `many` and a stream: once the token is set the call ends with
    # Cancelled, although every request under way comes back whole, and the
    # answers paid for are stored.
    monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
    fake_backend.table(TABLE)
    e = vq._Engine(base_url=fake_backend.base, cache=str(tmp_path / "answers"))
    fake_backend.script([{"delay_ms": 300, "repeat": 10}])
    token = vq.CancelToken()

    def cancel_once_sent():
        give_up = time.monotonic() + 30
        while not sent(fake_backend) and time.monotonic() < give_up:
            time.sleep(0.005)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_sent)
    canceller.start()
    with pytest.raises(vq.Cancelled, match="^the call was cancelled$") as raised:
        call(e, token)
    canceller.join(30)
    completion = raised.value.completion.result(timeout=30)
    assert (completion.outcome, completion.kind) == ("failed", "cancelled")
    asked = [r["body"] for r in sent(fake_backend)]
    fake_backend.reset()
    call(e, None)
    assert not set(asked) & {r["body"] for r in sent(fake_backend)}


@pytest.mark.timeout(120)
def test_ctrl_c_during_recognize_column_raises_cancelled(fake_backend, home, run_python):
    fake_backend.script([{"delay_ms": 60000, "repeat": 10}])
    code = textwrap.dedent(f"""
        import json, os, signal, threading, time, urllib.request
        import velquorin._velquorin as vq

        def sent():
            with urllib.request.urlopen("http://127.0.0.1:{fake_backend.control_port}/log",
                                        timeout=10) as r:
                return json.loads(r.read())["requests"]

        def interrupt_once_sent():
            while not sent():
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)

        e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
        spec = vq._Recognize._build([("PERSON", None)], [], None, None)
        threading.Thread(target=interrupt_once_sent, daemon=True).start()
        try:
            vq._recognize_column(e, spec, vq._Pandas(["Ann came"], True), None, None)
        except vq.Cancelled as raised:
            print(type(raised.completion).__name__)
    """)
    env = dict(os.environ, VELQUORIN_API_KEY="test-key")
    out = run_python(code, env=env, timeout=100)
    assert (out.returncode, out.stdout, out.stderr) == (0, "CompletionReceipt\n", "")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", [
    "vq._annotate_column(e, questions, pa.array(['late', None]), None, None, None)",
    "vq._annotate_frame(e, questions, pl.DataFrame({'text': ['late', None]}), 'text', None, "
    "None, None)",
], ids=["column", "frame"])
def test_the_process_exits_cleanly_while_a_call_waits(run_python, fake_backend, call):
    """A daemon thread still in a frame or column call when the interpreter
    exits: the exit gate closes, the imported data is released no more, and
    the process ends without a word."""
    fake_backend.script([{"delay_ms": 60000, "repeat": 10}])
    out = run_python(textwrap.dedent(f"""
        import json, os, threading, time, urllib.request
        import polars as pl
        import pyarrow as pa
        import velquorin._velquorin as vq

        def sent():
            with urllib.request.urlopen("http://127.0.0.1:{fake_backend.control_port}/log",
                                        timeout=10) as r:
                return json.loads(r.read())["requests"]

        os.environ["VELQUORIN_API_KEY"] = "test-key"
        e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
        questions = vq._QuestionSet._from_json({SET!r})
        threading.Thread(target=lambda: {call}, daemon=True).start()
        while not sent():
            time.sleep(0.005)
        print("leaving")
    """))
    assert (out.returncode, out.stdout, out.stderr) == (0, "leaving\n", "")
