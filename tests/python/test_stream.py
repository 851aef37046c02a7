"""Streams: `_Engine._stream` and `_Stream` against the fake backend. The
cases that signal the process, look at its threads from a clean start or
end the interpreter run in a fresh interpreter; the faults Python cannot
cause go through the test probe."""
import gc
import glob
import itertools
import textwrap
import threading
import types

import pytest

import velquorin._velquorin as vq
from helpers import await_true, thread_names

pytestmark = pytest.mark.timeout(120)

DECIDE = '{"decide": "Is it red?"}'
BANDED = '{"decide": "Is it red?", "threshold": "0.2:0.8"}'
CHOOSE = '{"choose": "Which?", "options": ["a", "b"]}'
TAG = '{"tag": "Which?", "labels": ["a", "b"]}'
SCORE = '{"score": "How?", "levels": ["low", "high"]}'
CONTAINER = ("filter, rank, find, and relate read a list of str, not a column, and annotate and "
             "recognize read a column only from a Polars or pandas frame with on=. Pass "
             "column.to_list()")
INTERRUPTED = ("the stream was interrupted; no new request starts, and sent requests end on "
               "their own")
IN_USE = "the stream is in use by another call"
THREAD = "velquorin-strea"


def q(text):
    return vq.Question._from_json(text)


def stream_threads():
    """The ids of the threads named as stream threads."""
    tids = set()
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                if f.read().strip() == THREAD:
                    tids.add(path.split("/")[-2])
        except OSError:  # the thread ended meanwhile
            pass
    return tids


@pytest.fixture
def engine(home, fake_backend):
    """An engine whose first call is done: the thread the engine keeps for
    its life starts with its first call and takes that thread's name, so
    a stream's threads are the only ones a stream adds."""
    e = vq._Engine(base_url=fake_backend.base, cache=False)
    e.ask("decide", q(DECIDE), "warm-up", None, None)
    fake_backend.reset()
    return e


@pytest.fixture
def no_new_stream_threads():
    """Gives a check that no stream thread started since the test began
    is left."""
    before = stream_threads()
    return lambda: not (stream_threads() - before)


def stream(engine, verb, question, source, batch=None, context=None, deadline=None, token=None,
           tally=None):
    return engine._stream(verb, q(question), iter(source), batch, context, deadline, token, tally)


class Counted:
    """An endless source that counts what was read of it."""

    def __init__(self):
        self.reads = 0
        self.returned = 0
        self.most_ahead = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.reads += 1
        self.most_ahead = max(self.most_ahead, self.reads - self.returned)
        return f"record {self.reads}"


class TestItems:
    def test_reads_lazily(self, run_python, fake_backend):
        # The throttle is the process's: a fresh interpreter.
        out = run_python(textwrap.dedent(f"""
            import velquorin._velquorin as vq
            e = vq._Engine(base_url={fake_backend.base!r}, cache=False, throttle=2)
            reads = returned = most = 0

            def source():
                global reads, most
                while True:
                    reads += 1
                    most = max(most, reads - returned)
                    yield f"record {{reads}}"

            s = e._stream("decide", vq.Question._from_json({DECIDE!r}), source(), 8, None, None,
                          None)
            assert reads == 0
            for _ in range(200):
                value, probability = next(s)
                assert type(value) is bool and type(probability) is float
                returned += 1
            s.close()
            print(most, reads - returned)
        """))
        assert out.returncode == 0, out.stderr
        most, left = map(int, out.stdout.split())
        assert 0 < most <= 2 * (2 + 1) * 8 and left <= most

    @pytest.mark.parametrize("verb, question, check", [
        ("decide", DECIDE, lambda v, p: type(v) is bool and type(p) is float),
        ("decide", BANDED, lambda v, p: v is None and type(p) is float and 0.2 < p < 0.8),
        ("choose", CHOOSE, lambda v, p: v == "b" and type(p) is float),
        ("tag", TAG, lambda v, p: type(v) is list and all(type(x) is str for x in v) and p is None),
        ("score", SCORE, lambda v, p: type(v) is float and p is None),
    ])
    def test_each_verb(self, engine, fake_backend, verb, question, check):
        fake_backend.table({"choices": {"Which?": "b"}})
        s = stream(engine, verb, question, ["x", "y", "z"])
        items = list(s)
        assert len(items) == 3
        for item in items:
            assert type(item) is tuple and len(item) == 2
            assert check(*item), item
        assert s.facts["records"] == 3

    def test_filter_keeps_the_yes_texts_in_order(self, engine, fake_backend):
        fake_backend.table({"yes": {"keep": 0.9, "drop": 0.1}, "in_state": True})
        records = ["keep 1", "drop 2", "keep 3", "drop 4", "keep 5"]
        assert list(stream(engine, "filter", DECIDE, records)) == ["keep 1", "keep 3", "keep 5"]

    def test_filter_with_every_answer_no(self, engine, fake_backend):
        fake_backend.table({"yes": {"red": 0.1}})
        s = stream(engine, "filter", DECIDE, ["a", "b"])
        assert list(s) == []
        assert s.facts["records"] == 2

    def test_an_empty_source(self, engine):
        s = stream(engine, "decide", DECIDE, [])
        assert s.facts is None
        assert iter(s) is s
        with pytest.raises(StopIteration):
            next(s)
        assert type(s.facts) is types.MappingProxyType
        assert s.facts["records"] == 0

    def test_a_tally_adds_the_facts(self, engine):
        tally = vq.Tally()
        assert list(stream(engine, "decide", DECIDE, ["a", "b"], tally=tally)) != []
        assert tally.facts["records"] == 2

    def test_the_thread_is_named(self, engine):
        s = stream(engine, "decide", DECIDE, ["a", "b"])
        await_true(lambda: THREAD in thread_names())
        s.close()


class TestRefusals:
    @pytest.mark.parametrize("verb, question, message", [
        ("filter", BANDED, "this call takes one cut, not a band"),
        ("filter", CHOOSE, "filter does not take a choose question"),
    ])
    def test_refused_at_once_and_starts_nothing(self, run_python, fake_backend, verb, question,
                                                message):
        out = run_python(textwrap.dedent(f"""
            import glob
            import velquorin._velquorin as vq
            e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
            try:
                e._stream({verb!r}, vq.Question._from_json({question!r}), iter(["a"]), None, None,
                          None, None)
            except vq.UsageError as u:
                assert str(u) == {message!r}, str(u)
                assert u.kind == "usage" and u.retryable is False
            names = [open(p).read().strip() for p in glob.glob("/proc/self/task/*/comm")]
            assert {THREAD!r} not in names, names
            print("ok")
        """))
        assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")
        assert fake_backend.log()["requests"] == []

    @pytest.mark.parametrize("position, value, message", [
        (3, True, "batch is 'max' or a whole number of 1 or more"),
        (3, 0, "batch is 'max' or a whole number of 1 or more"),
        (4, "  ", "context is nonblank text"),
        (5, 1.5, "`deadline_ms` is a whole number of milliseconds"),
    ])
    def test_settings_refused_at_once(self, engine, position, value, message):
        args = ["decide", q(DECIDE), iter(["a"]), None, None, None, None]
        args[position] = value
        with pytest.raises(vq.UsageError, match=f"^{message}$"):
            engine._stream(*args)

    @pytest.mark.parametrize("position, value, name", [
        (0, 1, "verb"), (1, "q", "question"), (6, 1, "token"), (7, 1, "tally"),
    ])
    def test_parameter_classes(self, engine, position, value, name):
        args = ["decide", q(DECIDE), iter(["a"]), None, None, None, None, None]
        args[position] = value
        with pytest.raises(TypeError, match=f"'{name}'"):
            engine._stream(*args)

    def test_signature_and_docstring(self):
        assert vq._Engine._stream.__text_signature__ == (
            "($self, verb, question, source, batch, context, deadline, token, tally=None)")
        assert vq._Engine._stream.__doc__ == (
            "Prepare one caller-fed native core Batch for a Python iterator.")
        assert vq._Stream.__doc__ is None
        with pytest.raises(TypeError):
            vq._Stream()

    def test_a_decide_stream_with_a_choose_question(self, engine):
        s = stream(engine, "decide", CHOOSE, ["a"])
        with pytest.raises(vq.UsageError, match="^decide_many does not take a choose question$"):
            next(s)
        with pytest.raises(StopIteration):
            next(s)

    class Column:
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("never read")

    @pytest.mark.parametrize("record, message", [
        (7, "the evidence is a str"),
        (Column(), CONTAINER),
        ("a\ud800", "the evidence holds a lone surrogate, which is not Unicode text"),
    ])
    def test_a_record_that_is_refused(self, engine, record, message):
        s = stream(engine, "decide", DECIDE, ["a", record, "c"], batch=1)
        with pytest.raises(vq.UsageError) as caught:
            list(s)
        assert str(caught.value) == message
        with pytest.raises(StopIteration):
            next(s)

    def test_a_source_that_raises(self, engine, no_new_stream_threads):
        def source():
            yield "a"
            yield "b"
            raise ValueError("from the source")

        s = engine._stream("decide", q(DECIDE), source(), 1, None, None, None)
        got = []
        with pytest.raises(ValueError, match="^from the source$") as caught:
            for item in s:
                got.append(item)
        assert not hasattr(caught.value, "completion")
        assert no_new_stream_threads()
        assert len(got) <= 2 and all(type(v) is bool for v, _ in got)
        with pytest.raises(StopIteration):
            next(s)


class TestStopping:
    def test_close_in_the_middle(self, engine, no_new_stream_threads):
        s = engine._stream("decide", q(DECIDE), Counted(), 2, None, None, None)
        next(s)
        assert s.close() is None
        assert no_new_stream_threads()
        assert s.facts is not None and s.facts["records"] >= 1
        with pytest.raises(StopIteration):
            next(s)
        assert s.close() is None

    def test_a_token_cancelled_mid_stream(self, engine):
        token = vq.CancelToken()
        s = engine._stream("decide", q(DECIDE), Counted(), 2, None, None, token)
        next(s)
        token.cancel()
        with pytest.raises(vq.Cancelled) as caught:
            for _ in s:
                pass
        assert caught.value.kind == "cancelled"
        assert not hasattr(caught.value, "completion")
        with pytest.raises(StopIteration):
            next(s)

    def test_a_token_cancelled_with_every_record_under_way(self, fake_backend, home, tmp_path):
        # Both records are sent before the token is set. The core then starts
        # nothing new, but the requests under way come back with every
        # answer, and the stream must not end as if nothing had happened.
        cached = vq._Engine(base_url=fake_backend.base, cache=str(tmp_path / "answers"))
        fake_backend.script([{"delay_ms": 500, "repeat": 2}])
        token = vq.CancelToken()
        s = cached._stream("decide", q(DECIDE), iter(["a", "b"]), None, None, None, token)

        def cancel_once_both_are_sent():
            await_true(lambda: len(fake_backend.log()["requests"]) == 2)
            token.cancel()

        canceller = threading.Thread(target=cancel_once_both_are_sent)
        canceller.start()
        with pytest.raises(vq.Cancelled, match="^the call was cancelled$") as caught:
            list(s)
        canceller.join(30)
        assert caught.value.kind == "cancelled" and caught.value.retryable is False
        assert not hasattr(caught.value, "completion")
        assert caught.value.facts["requests_sent"] == 2
        with pytest.raises(StopIteration):
            next(s)
        # The answers paid for were stored: asked again, nothing is sent.
        fake_backend.reset()
        assert len(list(stream(cached, "decide", DECIDE, ["a", "b"]))) == 2
        assert fake_backend.log()["requests"] == []

    def test_after_the_end_nothing_starts(self, engine, fake_backend):
        s = stream(engine, "decide", DECIDE, ["a"])
        assert len(list(s)) == 1
        sent = len(fake_backend.log()["requests"])
        for _ in range(3):
            with pytest.raises(StopIteration):
                next(s)
        assert s.close() is None
        assert len(fake_backend.log()["requests"]) == sent

    def test_a_dropped_stream_ends_its_thread(self, engine, no_new_stream_threads):
        s = engine._stream("decide", q(DECIDE), Counted(), 2, None, None, None)
        next(s)
        del s
        await_true(no_new_stream_threads)

    def test_a_cycle_with_its_generator_is_collected(self, engine, no_new_stream_threads):
        holder = {}

        def source():
            while True:
                yield f"record of {holder['stream']!r}"[:20]

        s = engine._stream("decide", q(DECIDE), source(), 2, None, None, None)
        holder["stream"] = s
        next(s)
        del s, holder
        gc.collect()
        await_true(no_new_stream_threads)


SIGNALLED = """
    import json, os, signal, threading, time, urllib.request
    import velquorin._velquorin as vq

    def sent():
        with urllib.request.urlopen("http://127.0.0.1:{control}/log", timeout=10) as r:
            return json.loads(r.read())["requests"]

    def signal_once_sent(count=1):
        while len(sent()) < count:
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGINT)

    e = vq._Engine(base_url={base!r}, cache=False, throttle=1)
    question = vq.Question._from_json('{decide}')
"""


def signalled(run_python, fake_backend, body):
    code = textwrap.dedent(SIGNALLED).format(
        control=fake_backend.control_port, base=fake_backend.base, decide=DECIDE)
    return run_python(code + textwrap.dedent(body))


class TestInterrupts:
    def test_ctrl_c_during_next(self, run_python, fake_backend):
        fake_backend.script([{"delay_ms": 5000}])
        out = signalled(run_python, fake_backend, f"""
            s = e._stream("decide", question, iter(["a", "b"]), 1, None, None, None)
            threading.Thread(target=signal_once_sent, daemon=True).start()
            try:
                next(s)
            except KeyboardInterrupt as c:
                assert type(c) is vq.Cancelled, type(c)
                assert str(c) == {INTERRUPTED!r}, str(c)
                assert c.kind == "cancelled" and c.retryable is False
                assert type(c.completion) is vq.CompletionReceipt
                assert s.facts is None
                completion = c.completion.result(timeout=30)
                assert completion.outcome in ("failed", "succeeded"), completion.outcome
                try:
                    next(s)
                except StopIteration:
                    print("stopped")
        """)
        assert (out.returncode, out.stdout, out.stderr) == (0, "stopped\n", "")

    def test_a_stream_dropped_after_ctrl_c_is_no_success(self, run_python, fake_backend):
        fake_backend.script([{"delay_ms": 5000}])
        out = signalled(run_python, fake_backend, """
            s = e._stream("decide", question, iter(["a", "b", "c"]), 1, None, None, None)
            threading.Thread(target=signal_once_sent, daemon=True).start()
            try:
                next(s)
            except vq.Cancelled as c:
                receipt = c.completion
            del s
            completion = receipt.result(timeout=30)
            print(completion.outcome, completion.kind)
        """)
        assert (out.returncode, out.stdout, out.stderr) == (0, "failed cancelled\n", "")

    def test_ctrl_c_during_close(self, run_python, fake_backend):
        # The first request is answered at once, the second is held: close()
        # waits for it until Ctrl-C.
        fake_backend.script([{}, {"delay_ms": 60000}])
        out = signalled(run_python, fake_backend, f"""
            closing = False

            def handler(signum, frame):
                if closing:
                    raise KeyboardInterrupt

            signal.signal(signal.SIGINT, handler)
            # Batches of two: the first request holds "a" and "b".
            s = e._stream("decide", question, iter(["a", "b", "c", "d"]), 2, None, None, None)
            next(s)
            while len(sent()) < 2:
                time.sleep(0.005)

            def keep_signalling():
                while True:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(0.05)

            threading.Thread(target=keep_signalling, daemon=True).start()
            closing = True
            try:
                s.close()
            except KeyboardInterrupt as c:
                closing = False
                assert type(c) is vq.Cancelled, type(c)
                assert str(c) == {INTERRUPTED!r}, str(c)
                assert type(c.completion) is vq.CompletionReceipt
                assert not c.completion.done
                print("cancelled")
        """)
        assert (out.returncode, out.stdout) == (0, "cancelled\n"), out.stderr

    def test_a_daemon_thread_iterating_at_exit(self, run_python, fake_backend):
        fake_backend.script([{"delay_ms": 60000}])
        out = signalled(run_python, fake_backend, """
            s = e._stream("decide", question, iter(["a"]), None, None, None, None)
            threading.Thread(target=lambda: list(s), daemon=True).start()
            while not sent():
                time.sleep(0.005)
            print("leaving")
        """)
        assert (out.returncode, out.stdout, out.stderr) == (0, "leaving\n", "")


class TestBorrowing:
    def test_a_second_thread_meets_the_borrow_error(self, engine):
        # The first thread's __next__ is held inside the source until the
        # second thread has tried every method.
        inside, go = threading.Event(), threading.Event()

        def source():
            inside.set()
            assert go.wait(60)
            yield "a"
            yield "b"

        s = engine._stream("decide", q(DECIDE), source(), 1, None, None, None)
        got = []
        first = threading.Thread(target=lambda: got.append(next(s)))
        first.start()
        try:
            assert inside.wait(60)
            with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
                next(s)
            with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
                s.close()
            with pytest.raises(RuntimeError, match=f"^{IN_USE}$"):
                s.facts
        finally:
            go.set()
            first.join()
        assert len(got) == 1
        assert len(list(s)) == 1
        assert s.facts["records"] == 2

    def test_the_source_calling_its_own_stream(self, engine):
        holder = {}
        clashes = []

        def source():
            for i in range(3):
                try:
                    next(holder["stream"])
                except RuntimeError as r:
                    clashes.append(str(r))
                yield f"r{i}"

        s = engine._stream("decide", q(DECIDE), source(), 1, None, None, None)
        holder["stream"] = s
        assert len(list(s)) == 3
        assert clashes == [IN_USE] * 3
        holder.clear()


class TestSeam:
    def test_a_thread_that_cannot_start(self, probe, home, fake_backend):
        e = probe._Engine(base_url=fake_backend.base, cache=False)
        with pytest.raises(probe.DefectError, match="^defect: a stream thread could not start$"):
            probe.stream(e, "decide", probe.Question._from_json(DECIDE), iter(["a"]), "start")

    def test_work_that_faults(self, probe, home, fake_backend, capfd):
        e = probe._Engine(base_url=fake_backend.base, cache=False)
        s, receipt = probe.stream(e, "decide", probe.Question._from_json(DECIDE), iter(["a"]),
                                  "work")
        with pytest.raises(probe.DefectError,
                           match="^defect: the stream worker ended without an answer$"):
            next(s)
        assert receipt.result(0).outcome == "panicked"
        with pytest.raises(StopIteration):
            next(s)
        assert capfd.readouterr().err == ""

    def test_a_normal_stream_succeeds(self, probe, home, fake_backend):
        e = probe._Engine(base_url=fake_backend.base, cache=False)
        s, receipt = probe.stream(e, "decide", probe.Question._from_json(DECIDE),
                                  iter(["a", "b"]), "none")
        assert len(list(s)) == 2
        completion = receipt.result(0)
        assert completion.outcome == "succeeded"
        assert completion.facts == s.facts
