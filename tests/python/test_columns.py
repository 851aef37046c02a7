"""Columns: ask and many over a column, plan over a column, and
_annotate_column, end to end against the fake backend with real pandas,
polars and pyarrow. The result form follows where the column came from; the
refusals come in a fixed order, before the column is read and before
anything is sent."""
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import velquorin._velquorin as vq

pytestmark = pytest.mark.timeout(120)

DECIDE = '{"decide": "Is this a complaint?"}'
BANDED = '{"decide": "Is this a complaint?", "threshold": "0.2:0.8"}'
CHOOSE = '{"choose": "Which topic?", "options": ["delivery", "quality"]}'
CHOOSE_MODEL = '{"choose": "Which topic?", "options": ["delivery", "quality"], "model": "m-1"}'
TAG = '{"tag": "Which topics?", "labels": ["delivery", "quality"]}'
SCORE = '{"score": "How bad?", "levels": ["low", "high"]}'
SET = ('{"version": 1, "questions": {"complaint": {"decide": "Is this a complaint?"}, '
       '"topic": {"choose": "Which topic?", "options": ["delivery", "quality"]}}}')
TABLE = {"in_state": True, "yes": {"late": 0.95, "fine": 0.05},
         "choices": {"parcel": "delivery", "broken": "quality"}}
TEXTS = ["the parcel came late", None, "it was fine", "broken on arrival"]
CONTAINER = ("filter, rank, find, and relate read a list of str, not a column, and annotate and "
             "recognize read a column only from a Polars or pandas frame with on=. "
             "Pass column.to_list()")


@pytest.fixture
def engine(fake_backend, home, monkeypatch):
    monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
    fake_backend.table(TABLE)
    return vq._Engine(base_url=fake_backend.base, cache=False)


def q(text):
    return vq.Question._from_json(text)


def sent(fake_backend):
    return fake_backend.log()["requests"]


class Unread:
    """A column whose every read fails the test: the refusals come first."""
    reads = 0

    def __arrow_c_stream__(self, requested_schema=None):
        Unread.reads += 1
        raise AssertionError("a refused column is never read")


class NoCapsules:
    """What a pandas 2.2 Series looks like to the import: no capsule method."""


def pandas3(values, dtype="str"):
    return pd.Series(values, dtype=dtype)


# "broken" matches neither yes entry: the fake's default 0.75 answers yes.
DECISIONS = [True, None, False, True]


def as_form(value):
    """The value's form: ('arrow', name, values), ('pair', values, dtype) or ('list', values)."""
    if type(value) is vq._Arrow:
        series = pl.Series(value)
        return ("arrow", series.name, str(series.dtype), series.to_list())
    if isinstance(value, tuple):
        return ("pair", value[0], value[1])
    return ("list", value)


class TestForms:
    @pytest.mark.parametrize("label, make, verb, question, check", [
        ("polars decide", lambda: pl.Series("text", TEXTS), "decide", DECIDE,
         lambda f: f == ("arrow", "decide", "Boolean", DECISIONS)),
        ("polars choose", lambda: pl.Series("text", TEXTS), "choose", CHOOSE,
         lambda f: f[:3] == ("arrow", "choose", "String") and f[3][0] == "delivery"
         and f[3][1] is None and f[3][3] == "quality"),
        ("pandas holder decide", lambda: vq._Pandas(pandas3(TEXTS), False), "decide", DECIDE,
         lambda f: f == ("pair", DECISIONS, "boolean")),
        ("pandas list tag", lambda: vq._Pandas(TEXTS, True), "tag", TAG,
         lambda f: f[0] == "pair" and f[2] == "object" and f[1][1] is None
         and all(isinstance(v, list) for i, v in enumerate(f[1]) if i != 1)),
        ("pyarrow score", lambda: pa.array(TEXTS), "score", SCORE,
         lambda f: f[0] == "list" and f[1][1] is None
         and all(isinstance(v, float) for i, v in enumerate(f[1]) if i != 1)),
        ("unmarked pandas 3 decide", lambda: pandas3(TEXTS), "decide", DECIDE,
         lambda f: f == ("list", DECISIONS)),
    ])
    def test_the_result_follows_the_column(self, engine, fake_backend, label, make, verb, question,
                                           check):
        call = engine.ask(verb, q(question), make(), None, None)
        assert check(as_form(call.value)), as_form(call.value)
        assert call.facts["records"] == 3
        # Only the present rows were asked.
        assert all("None" not in r["body"] for r in sent(fake_backend))
        assert {e["index"] for e in call.details} <= {0, 2, 3}

    def test_a_holder_around_an_object_without_capsules_raises_the_import_error(
            self, engine, fake_backend):
        with pytest.raises(AttributeError, match="__arrow_c_array__"):
            engine.ask("decide", q(DECIDE), vq._Pandas(NoCapsules(), False), None, None)
        assert sent(fake_backend) == []

    def test_decide_many_over_a_polars_column_answers_as_decide(self, engine):
        call = engine.many("decide_many", q(DECIDE), pl.Series("text", TEXTS), None, None, None,
                           None)
        assert as_form(call.value) == ("arrow", "decide", "Boolean", DECISIONS)

    def test_filter_never_takes_the_column_path(self, engine, fake_backend):
        with pytest.raises(vq.UsageError) as raised:
            engine.many("filter", q(DECIDE), pl.Series("text", TEXTS), None, None, None, None)
        assert str(raised.value) == CONTAINER
        assert sent(fake_backend) == []

    def test_a_tally_adds_the_column_call(self, engine):
        tally = vq.Tally()
        engine.ask("decide", q(DECIDE), pa.array(TEXTS), None, None, tally=tally)
        assert tally.facts["records"] == 3


class TestCheckOrder:
    def test_a_shared_context_with_decide_is_taken(self, engine, fake_backend):
        call = engine.ask("decide", q(DECIDE), pa.array(TEXTS), None, None, context="Reviews.")
        assert call.value == DECISIONS
        assert any("Reviews." in r["body"] for r in sent(fake_backend))

    @pytest.mark.parametrize("verb, question, evidence, keywords, message", [
        ("choose", CHOOSE, Unread(), {"context": "Reviews."},
         "this column call does not take a shared context"),
        ("details", DECIDE, Unread(), {}, "details reads one str, not a column"),
        ("details", DECIDE, Unread(), {"batch": 0}, "batch is 'max' or a whole number of 1 or more"),
        ("details", DECIDE, Unread(), {"context": " "}, "context is nonblank text"),
        ("choose", CHOOSE_MODEL, Unread(), {},
         "a question set member takes no model; the engine names it"),
        ("decide", DECIDE, Unread(), {"deadline": True},
         "`deadline_ms` is a whole number of milliseconds"),
    ])
    def test_refused_before_the_column_is_read(self, engine, fake_backend, verb, question,
                                               evidence, keywords, message):
        Unread.reads = 0
        with pytest.raises(vq.UsageError) as raised:
            engine.ask(verb, q(question), evidence, keywords.pop("deadline", None), None,
                       **keywords)
        assert str(raised.value) == message
        assert Unread.reads == 0
        assert sent(fake_backend) == []

    def test_a_banded_question_takes_the_decide_path(self, engine):
        call = engine.ask("decide", q(BANDED), pa.array(TEXTS), None, None)
        assert call.value[1] is None
        assert all(v in (True, False, None) for v in call.value)


class TestPlan:
    def test_a_polars_column_plans_only_its_present_rows(self, engine, fake_backend):
        plan = engine.plan(q(DECIDE), pl.Series("text", TEXTS), None, None)
        assert plan["records"] == 3
        assert sent(fake_backend) == []


class TestAnnotateColumn:
    @pytest.mark.parametrize("make", [
        lambda: vq._Pandas(TEXTS, True),
        lambda: vq._Pandas(pandas3(TEXTS), False),
        lambda: pa.array(TEXTS),
    ], ids=["pandas list", "pandas holder", "pyarrow array"])
    def test_one_dict_form_whatever_the_column(self, engine, make):
        call = vq._annotate_column(engine, vq._QuestionSet._from_json(SET), make(), None, None, None)
        assert list(call.value) == ["complaint", "topic", "failed"]
        assert call.value["complaint"] == (DECISIONS, "boolean")
        assert call.value["topic"] == (["delivery", None, None, "quality"], "string")
        assert call.value["failed"] == ([None] * 4, "object")
        for values, dtype in call.value.values():
            assert pd.Series(values, dtype=dtype).tolist()[0] == values[0]

    def test_a_member_named_failed_is_refused_before_the_column_is_read(self, engine,
                                                                        fake_backend):
        Unread.reads = 0
        reserved = vq._QuestionSet._from_json(
            '{"version": 1, "questions": {"failed": {"decide": "a?"}}}')
        with pytest.raises(vq.UsageError) as raised:
            vq._annotate_column(engine, reserved, Unread(), None, None, None)
        assert str(raised.value) == "the question name failed is reserved for frame failures"
        assert Unread.reads == 0
        assert sent(fake_backend) == []
