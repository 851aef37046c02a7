"""_Engine.ask end to end against the fake backend: each verb's value, the
call's facts and question events, refusals before anything is sent, the
call's failures, tallies summed across threads, and calls abandoned at
exit."""
import concurrent.futures
import json
import os
import textwrap
import threading
import types

import pytest

import velquorin._velquorin as vq

pytestmark = pytest.mark.timeout(120)

DECIDE = '{"decide": "Is it red?"}'
BANDED = '{"decide": "Is it red?", "threshold": "0.2:0.8"}'
CHOOSE = '{"choose": "Which?", "options": ["a", "b"]}'
TAG = '{"tag": "Which?", "labels": ["a", "b"]}'
SCORE = '{"score": "How?", "levels": ["low", "high"]}'
FACT_KEYS = {"cache_answers", "records", "requests_sent", "seconds"}
CONTAINER = ("filter, rank, find, and relate read a list of str, not a column, and annotate and "
             "recognize read a column only from a Polars or pandas frame with on=. Pass "
             "column.to_list()")


def q(text):
    return vq.Question._from_json(text)


@pytest.fixture
def engine(home, fake_backend):
    return vq._Engine(base_url=fake_backend.base, cache=False)


class TestValues:
    @pytest.mark.parametrize("verb, question, check", [
        ("decide", DECIDE, lambda v: v is True),
        ("choose", CHOOSE, lambda v: v == "b"),
        ("tag", TAG, lambda v: isinstance(v, list) and all(x in ("a", "b") for x in v)),
        ("score", SCORE, lambda v: type(v) is float),
        ("details", DECIDE, lambda v: isinstance(json.loads(v), dict)),
        ("details", CHOOSE, lambda v: isinstance(json.loads(v), dict)),
    ])
    def test_each_verb(self, engine, fake_backend, verb, question, check):
        fake_backend._control("POST", "/table", {"choices": {"Which?": "b"}})
        call = engine.ask(verb, q(question), "a red apple", None, None)
        assert type(call) is vq.Call
        assert check(call.value), call.value
        assert call.probability is None
        assert FACT_KEYS <= set(call.facts)
        assert call.facts["requests_sent"] == 1 == len(fake_backend.log()["requests"])
        assert call.facts["records"] == 1
        assert type(call.details) is tuple and len(call.details) == 1
        assert type(call.details[0]) is types.MappingProxyType
        assert call.details[0]["index"] == 0

    def test_details_gives_one_json_document(self, engine):
        value = engine.ask("details", q(DECIDE), "a", None, None).value
        assert type(value) is str
        assert "\n" not in value.strip()
        json.loads(value)

    def test_a_band_gives_none_between_its_bounds(self, engine):
        # The fake backend answers yes with 0.75, inside 0.2:0.8.
        assert engine.ask("decide", q(BANDED), "a", None, None).value is None

    def test_a_cached_repeat_sends_nothing(self, home, fake_backend, tmp_path):
        e = vq._Engine(base_url=fake_backend.base, cache=str(tmp_path / "cache"))
        first = e.ask("decide", q(DECIDE), "a", None, None)
        again = e.ask("decide", q(DECIDE), "a", None, None)
        assert first.facts["requests_sent"] == 1
        assert again.facts["requests_sent"] == 0
        assert again.facts["cache_answers"] >= 1
        assert again.value is first.value
        assert len(fake_backend.log()["requests"]) == 1

    def test_keywords_and_positions(self, engine):
        call = engine.ask(verb="decide", question=q(DECIDE), evidence="a", deadline=10000,
                          token=vq.CancelToken(), batch=None, context=None, tally=vq.Tally())
        assert call.value is True


class Dataframe:
    """Offers the dataframe interchange attribute only: no column."""

    def __dataframe__(self):
        return self


class PandasLike:
    __module__ = "pandas.core.series"


class TestRefusals:
    @pytest.mark.parametrize("verb, question, evidence, keywords, cls, message", [
        ("choose", DECIDE, "a", {}, vq.UsageError, "choose does not take a decide question"),
        ("decide", CHOOSE, "a", {}, vq.UsageError, "decide does not take a choose question"),
        ("decide", BANDED, "a", {"batch": 4}, vq.UsageError,
         "one text does not take batch or shared context"),
        ("decide", DECIDE, "a", {"context": "shared"}, vq.UsageError,
         "one text does not take batch or shared context"),
        ("decide", DECIDE, 3, {}, vq.UsageError, "the evidence is a str"),
        ("decide", DECIDE, ["a"], {}, vq.UsageError, "the evidence is a str"),
        ("decide", DECIDE, Dataframe(), {}, vq.UsageError, CONTAINER),
        ("details", DECIDE, PandasLike(), {}, vq.UsageError, "details reads one str, not a column"),
        ("decide", DECIDE, PandasLike(), {"batch": 0}, vq.UsageError,
         "batch is 'max' or a whole number of 1 or more"),
        ("decide", DECIDE, "\ud800", {}, vq.UsageError,
         "the evidence holds a lone surrogate, which is not Unicode text"),
        ("decide", DECIDE, "   ", {}, vq.UsageError, "evidence is text, not white space"),
        ("decide", DECIDE, "a", {"deadline": True}, vq.UsageError,
         "`deadline_ms` is a whole number of milliseconds"),
    ])
    def test_refused_before_anything_is_sent(self, engine, fake_backend, verb, question, evidence,
                                             keywords, cls, message):
        with pytest.raises(cls) as caught:
            engine.ask(verb, q(question), evidence, keywords.pop("deadline", None), None,
                       **keywords)
        assert str(caught.value) == message
        assert caught.value.retryable is False
        assert not hasattr(caught.value, "completion")
        assert fake_backend.log()["requests"] == []

    def test_rank_passes_the_verb_check_and_fails_on_the_call_thread(self, engine, fake_backend):
        with pytest.raises(vq.UsageError, match="^details does not take a rank question$") as c:
            engine.ask("rank", vq.Question._ordering("rank", "Which?"), "a", None, None)
        assert not hasattr(c.value, "completion")
        assert fake_backend.log()["requests"] == []

    @pytest.mark.parametrize("position, value, name", [
        (0, 1, "verb"), (1, DECIDE, "question"), (4, object(), "token"), (7, object(), "tally")])
    def test_parameter_classes(self, engine, position, value, name):
        arguments = ["decide", q(DECIDE), "a", None, None, None, None, None]
        arguments[position] = value
        with pytest.raises(TypeError, match=f"'{name}'"):
            engine.ask(*arguments)

    def test_signature_and_docstring(self):
        assert vq._Engine.ask.__text_signature__ == (
            "($self, verb, question, evidence, deadline, token, batch=None, context=None, "
            "tally=None)")
        assert vq._Engine.ask.__doc__ == (
            "`decide`, `choose`, `score`, `tag`, or `details` over one text. Each\n"
            "reads the one `details` call, so a question with runtime labels adds\n"
            "no send (decision 8). `details` gives the document as JSON text.")


class TestFailures:
    def test_a_deadline_of_zero(self, engine):
        with pytest.raises(vq.DeadlineError) as caught:
            engine.ask("decide", q(DECIDE), "a", 0, None)
        assert FACT_KEYS <= set(caught.value.facts)
        assert type(caught.value.details) is tuple
        assert not hasattr(caught.value, "completion")

    def test_a_backend_error(self, home, fake_backend):
        fake_backend.script([{"status": 503}])
        e = vq._Engine(base_url=fake_backend.base, cache=False, max_retries=0)
        with pytest.raises(vq.BackendError) as caught:
            e.ask("decide", q(DECIDE), "a", None, None)
        assert caught.value.retryable is True
        assert caught.value.facts["requests_sent"] == 1
        assert type(caught.value.details) is tuple
        assert not hasattr(caught.value, "completion")


class TestTallies:
    def test_two_threads_sum_exactly(self, engine):
        tally = vq.Tally()
        calls = []

        def ask(text):
            calls.append(engine.ask("decide", q(DECIDE), text, None, None, tally=tally))

        threads = [threading.Thread(target=ask, args=(t,)) for t in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(calls) == 2
        facts = tally.facts
        assert facts == tally.facts
        for key in ("records", "requests_sent", "cache_answers", "input_tokens", "output_tokens"):
            assert facts[key] == sum(c.facts[key] for c in calls), key
        assert facts["requests_sent"] == 2

    def test_a_failed_call_with_facts_adds_them(self, home, fake_backend):
        fake_backend.script([{"status": 503}])
        e = vq._Engine(base_url=fake_backend.base, cache=False, max_retries=0)
        tally = vq.Tally()
        with pytest.raises(vq.BackendError) as caught:
            e.ask("decide", q(DECIDE), "a", None, None, tally=tally)
        assert tally.facts["requests_sent"] == caught.value.facts["requests_sent"] == 1

    def test_a_failed_call_without_facts_adds_nothing(self, engine):
        tally = vq.Tally()
        before = tally.facts
        with pytest.raises(vq.UsageError) as caught:
            engine.ask("rank", vq.Question._ordering("rank", "Which?"), "a", None, None,
                       tally=tally)
        assert not hasattr(caught.value, "facts")
        assert tally.facts == before


class TestConcurrencyAndExit:
    def test_two_threads_on_one_engine(self, engine):
        values = []
        threads = [threading.Thread(
            target=lambda: values.append(engine.ask("decide", q(DECIDE), "a", None, None).value))
            for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert values == [True, True]

    ABANDON = """
        import json, os, threading, time, urllib.request
        import velquorin._velquorin as vq

        def sent():
            with urllib.request.urlopen("http://127.0.0.1:{control}/log", timeout=10) as r:
                return len(json.loads(r.read())["requests"])

        e = vq._Engine(base_url={base!r}, cache=False)
        token = vq.CancelToken()
        before = sent()

        def cancel_once_sent():
            while sent() == before:
                time.sleep(0.005)
            token.cancel()

        threading.Thread(target=cancel_once_sent, daemon=True).start()
        try:
            e.ask("decide", vq.Question._from_json('{decide}'), "a", None, token)
        except vq.Cancelled:
            pass
    """

    @pytest.mark.parametrize("tls", [False, True])
    def test_calls_abandoned_at_exit(self, request, home, run_python, tls):
        backend = request.getfixturevalue("fake_tls_backend" if tls else "fake_backend")
        backend.script([{"delay_ms": 60000, "repeat": 20}])
        code = textwrap.dedent(self.ABANDON).format(
            control=backend.control_port, base=backend.base, decide=DECIDE)
        env = dict(os.environ)
        if tls:
            env["VELQUORIN_CA_BUNDLE"] = backend.ca_bundle
        with concurrent.futures.ThreadPoolExecutor(20) as pool:  # all twenty at once
            children = list(pool.map(lambda _: run_python(code, env=env, timeout=90), range(20)))
        assert [(c.returncode, c.stderr) for c in children] == [(0, "")] * 20

    def test_a_daemon_thread_waiting_in_a_call_at_exit(self, run_python, fake_backend):
        fake_backend.script([{"delay_ms": 60000}])
        out = run_python(textwrap.dedent(f"""
            import json, threading, time, urllib.request
            import velquorin._velquorin as vq

            def sent():
                with urllib.request.urlopen("http://127.0.0.1:{fake_backend.control_port}/log",
                                            timeout=10) as r:
                    return json.loads(r.read())["requests"]

            e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
            threading.Thread(target=e.ask, args=("decide", vq.Question._from_json('{DECIDE}'),
                                                 "a", None, None), daemon=True).start()
            while not sent():
                time.sleep(0.005)
            print("leaving")
        """))
        assert (out.returncode, out.stdout, out.stderr) == (0, "leaving\n", "")
