"""_Engine's record calls against the fake backend: many, label_many, order,
annotate, recognize and relate. Their refusals (one table: nothing sent,
no `completion`), their values, their failures, the conversion of a
completed call, and the plan that matches what `many` sends."""
import json
import random
import re
import sys
import threading
import time

import pytest

import velquorin._velquorin as vq

Q = vq.Question
DECIDE = '{"decide": "Is it red?"}'
BANDED = '{"decide": "Is it red?", "threshold": "0.2:0.8"}'
CHOOSE = '{"choose": "Which colour?", "options": ["red", "blue"]}'
TAG = '{"tag": "Which colours?", "labels": ["red", "blue"]}'
SCORE = '{"score": "How red?", "levels": ["low", "mid", "high"]}'
SET = ('{"version": 1, "questions": {"red": {"decide": "is it red?"}, '
       '"big": {"decide": "is it big?"}}}')
CONTAINER = ("filter, rank, find, and relate read a list of str, not a column, and annotate and "
             "recognize read a column only from a Polars or pandas frame with on=. "
             "Pass column.to_list()")
BATCH = "batch is 'max' or a whole number of 1 or more"


class Column:
    """An Arrow column as far as the argument checks can tell."""

    def __arrow_c_stream__(self, requested_schema=None):
        raise AssertionError("a refused column is never read")


class Interchange:
    """An object with the dataframe interchange method only: no column."""

    def __dataframe__(self, *args):
        raise AssertionError("a refused frame is never read")


@pytest.fixture
def engine(fake_backend, home, monkeypatch):
    monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
    return vq._Engine(base_url=fake_backend.base, cache=False)


def q(text):
    return Q._from_json(text)


def ordering(verb, text="Which is red?"):
    return Q._ordering(verb, text)


def sent(fake_backend):
    return fake_backend.log()["requests"]


def many(engine, verb, question, records, batch=None, context=None, deadline=None, token=None,
         **kw):
    return engine.many(verb, question, records, batch, context, deadline, token, **kw)


def label_many(engine, verb, question, records, batch=None, context=None, deadline=None,
               token=None, **kw):
    return engine.label_many(verb, question, records, batch, context, deadline, token, **kw)


def order(engine, verb, question, records, batch=None, context=None, deadline=None, token=None):
    return engine.order(verb, question, records, batch, context, deadline, token)


REFUSALS = [
    ("filter with a band", lambda e: many(e, "filter", q(BANDED), ["a"]),
     "this call takes one cut, not a band"),
    ("filter with a choose question", lambda e: many(e, "filter", q(CHOOSE), ["a"]),
     "filter does not take a choose question"),
    ("decide_many with a choose question", lambda e: many(e, "decide_many", q(CHOOSE), ["a"]),
     "decide_many does not take a choose question"),
    ("decide_many with a rank question", lambda e: many(e, "decide", ordering("rank"), ["a"]),
     "decide does not take a rank question"),
    ("a column's deadline is checked before it is read",
     lambda e: many(e, "decide_many", q(DECIDE), Column(), deadline=True),
     "`deadline_ms` is a whole number of milliseconds"),
    ("a column's batch is checked first", lambda e: many(e, "decide_many", q(DECIDE), Column(), 0),
     BATCH),
    ("filter never takes the column path", lambda e: many(e, "filter", q(DECIDE), Column()),
     CONTAINER),
    ("one str as records", lambda e: many(e, "filter", q(DECIDE), "abc"),
     "the records are a list of str, not one str"),
    ("a record that is not a str", lambda e: many(e, "filter", q(DECIDE), ["a", 1]),
     "record 1 is not a str"),
    ("batch before context", lambda e: many(e, "filter", q(DECIDE), [1], 0, "  "), BATCH),
    ("context before records", lambda e: many(e, "filter", q(DECIDE), [1], None, "  "),
     "context is nonblank text"),
    ("a bool deadline", lambda e: many(e, "filter", q(DECIDE), ["a"], deadline=True),
     "`deadline_ms` is a whole number of milliseconds"),
    ("a deadline past the budget", lambda e: many(e, "filter", q(DECIDE), ["a"],
                                                  deadline=4294967295001),
     "a deadline of 4294967295001 milliseconds is not -1, 0, or a positive budget of at most "
     "4294967295 seconds"),
    ("rank with a band", lambda e: order(e, "rank", q(BANDED), ["a", "b"]),
     "rank does not take a decide question"),
    ("order decide with a band", lambda e: order(e, "decide", q(BANDED), ["a", "b"]),
     "this call takes one cut, not a band"),
    ("find with a context, before the batch", lambda e: order(e, "find", ordering("find"),
                                                              ["a", "b"], 0, "ctx"),
     "find does not take a shared context"),
    ("rank with a find question", lambda e: order(e, "rank", ordering("find"), ["a", "b"]),
     "rank does not take a find question"),
    ("label_many tag with a choose question", lambda e: label_many(e, "tag", q(CHOOSE), ["a"]),
     "tag does not take a choose question"),
    ("annotate with a bad batch", lambda e: e.annotate(vq._QuestionSet._from_json(SET), ["a"],
                                                       "MAX", None, None), BATCH),
    ("annotate over a column", lambda e: e.annotate(vq._QuestionSet._from_json(SET), Column(),
                                                    None, None, None), CONTAINER),
    ("recognize with an int", lambda e: e.recognize(vq._Recognize._build([], [], None, None), 5,
                                                    None, None), "the evidence is a str"),
    ("recognize with a list", lambda e: e.recognize(vq._Recognize._build([], [], None, None),
                                                    ["a"], None, None), "the evidence is a str"),
    ("recognize with an interchange object",
     lambda e: e.recognize(vq._Recognize._build([], [], None, None), Interchange(), None, None),
     CONTAINER),
    ("relate with an int", lambda e: e.relate(vq._Relate._build([("r", "*", "*", False)], None), 5,
                                              None, None),
     "the entities are a list of (name, kind) pairs"),
]


@pytest.mark.parametrize("name, call, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_send_nothing_and_carry_no_completion(engine, fake_backend, name, call, message):
    with pytest.raises(vq.UsageError, match=f"^{re.escape(message)}$") as raised:
        call(engine)
    assert raised.value.retryable is False
    assert not hasattr(raised.value, "completion")
    assert sent(fake_backend) == []


@pytest.mark.parametrize("call", [
    lambda e, t: many(e, "filter", q(DECIDE), ["a"], token=t),
    lambda e, t: label_many(e, "choose", q(CHOOSE), ["a"], token=t),
    lambda e, t: order(e, "rank", ordering("rank"), ["a", "b"], token=t),
    lambda e, t: e.annotate(vq._QuestionSet._from_json(SET), ["a"], None, None, t),
    lambda e, t: e.recognize(vq._Recognize._build([], [], None, None), "Ann", None, t),
    lambda e, t: e.relate(vq._Relate._build([("r", "*", "*", False)], None),
                          [("a", "X"), ("b", "Y")], None, t),
], ids=["many", "label_many", "order", "annotate", "recognize", "relate"])
def test_a_token_cancelled_before_the_call_sends_nothing(engine, fake_backend, call):
    token = vq.CancelToken()
    token.cancel()
    with pytest.raises(vq.Cancelled, match="^the call was cancelled$") as raised:
        call(engine, token)
    assert not hasattr(raised.value, "completion")
    assert sent(fake_backend) == []


@pytest.mark.timeout(60)
def test_a_token_cancelled_while_many_waits_raises_and_the_receipt_tells_the_end(
        engine, fake_backend):
    fake_backend.script([{"delay_ms": 2000}])
    token = vq.CancelToken()

    def cancel_once_sent():
        while not sent(fake_backend):  # the request has reached the backend
            time.sleep(0.01)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_sent)
    canceller.start()
    with pytest.raises(vq.Cancelled, match="^the call was cancelled$") as raised:
        many(engine, "filter", q(DECIDE), ["a", "b"], token=token)
    canceller.join(30)
    completion = raised.value.completion.result(timeout=30)
    assert (completion.outcome, completion.kind) == ("failed", "cancelled")
    assert completion.facts["requests_sent"] >= 1


@pytest.mark.parametrize("call, parameter", [
    (lambda e: e.many(1, q(DECIDE), [], None, None, None, None), "verb"),
    (lambda e: e.many("filter", DECIDE, [], None, None, None, None), "question"),
    (lambda e: e.many("filter", q(DECIDE), [], None, None, None, "token"), "token"),
    (lambda e: e.many("filter", q(DECIDE), [], None, None, None, None, tally=1), "tally"),
    (lambda e: e.label_many("tag", q(TAG), [], None, None, None, None, 1), "tally"),
    (lambda e: e.order("rank", None, [], None, None, None, None), "question"),
    (lambda e: e.annotate(q(DECIDE), [], None, None, None), "questions"),
    (lambda e: e.recognize(q(DECIDE), "a", None, None), "ask"),
    (lambda e: e.relate(vq._Recognize._build([], [], None, None), [], None, None), "ask"),
])
def test_a_wrong_class_is_a_type_error_naming_the_parameter(engine, call, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        call(engine)


def test_order_takes_no_tally_and_a_missing_argument_is_a_type_error(engine):
    with pytest.raises(TypeError):
        engine.order("rank", ordering("rank"), [], None, None, None, None, vq.Tally())
    with pytest.raises(TypeError):
        engine.many("filter", q(DECIDE), [], None, None, None)


@pytest.mark.parametrize("member, signature, doc", [
    ("many", "($self, verb, question, records, batch, context, deadline, token, tally=None)",
     "`decide_many` or `filter` over every record."),
    ("label_many", "($self, verb, question, records, batch, context, deadline, token, tally=None)",
     "Runtime-label choose, score and tag over the shared details planner."),
    ("order", "($self, verb, question, records, batch, context, deadline, token)",
     "`rank` gives each record's place, text, and probability, most likely\n"
     "first. `find` gives the selected unit's alone, or nothing."),
    ("annotate", "($self, questions, records, batch, deadline, token)",
     "One dictionary per record, in the set's order."),
    ("recognize", "($self, ask, evidence, deadline, token)", None),
    ("relate", "($self, ask, given, deadline, token)", None),
])
def test_signatures_and_docstrings(member, signature, doc):
    method = getattr(vq._Engine, member)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_the_methods_come_in_their_order():
    names = [n for n in vq._Engine.__dict__ if not n.startswith("__")]
    calls = ["many", "label_many", "order", "annotate", "recognize", "relate", "plan", "usage"]
    assert [n for n in names if n in calls] == calls


class TestMany:
    RECORDS = [f"keep-{i}" if i % 3 else f"drop-{i}" for i in range(20)]

    def scripted(self, fake_backend):
        # Replies come back in an order of their own: random delays per request.
        shuffle = random.Random(7)
        fake_backend.script([{"delay_ms": shuffle.randrange(0, 60)} for _ in self.RECORDS])
        fake_backend.table({"in_state": True, "yes": {"drop-": 0.1, "keep-": 0.9}})

    @pytest.mark.timeout(60)
    def test_filter_keeps_the_records_decided_yes_in_input_order(self, engine, fake_backend):
        self.scripted(fake_backend)
        call = many(engine, "filter", q(DECIDE), self.RECORDS)
        assert call.value == [r for r in self.RECORDS if r.startswith("keep-")]
        assert call.probability is None
        assert call.facts["records"] == len(self.RECORDS)
        assert call.facts["requests_sent"] == len(self.RECORDS)
        assert len(call.details) == len(self.RECORDS)
        assert sorted(e["index"] for e in call.details) == list(range(len(self.RECORDS)))

    @pytest.mark.timeout(60)
    def test_decide_many_gives_one_decision_per_record_in_input_order(self, engine, fake_backend):
        self.scripted(fake_backend)
        call = many(engine, "decide_many", q(DECIDE), self.RECORDS)
        assert call.value == [r.startswith("keep-") for r in self.RECORDS]

    def test_a_band_leaves_the_middle_undecided(self, engine, fake_backend):
        fake_backend.table({"in_state": True, "yes": {"low": 0.1, "mid": 0.5, "high": 0.9}})
        call = many(engine, "anything", q(BANDED), ["low", "mid", "high"])
        assert call.value == [False, None, True]

    def test_no_records_give_an_empty_list(self, engine, fake_backend):
        for verb in ("filter", "decide_many"):
            call = many(engine, verb, q(DECIDE), [])
            assert call.value == [] and call.details == ()
        assert sent(fake_backend) == []

    def test_a_failed_request_fails_the_whole_call_with_its_facts(self, fake_backend, home,
                                                                  monkeypatch):
        monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
        engine = vq._Engine(base_url=fake_backend.base, cache=False, max_retries=0)
        fake_backend.script([{"status": 503}])
        with pytest.raises(vq.BackendError) as raised:
            many(engine, "filter", q(DECIDE), ["a"])
        assert raised.value.retryable is True
        assert raised.value.facts["requests_sent"] == 1
        assert isinstance(raised.value.details, tuple)
        assert not hasattr(raised.value, "completion")

    def test_deadline_zero_is_a_deadline_error_with_facts(self, engine):
        with pytest.raises(vq.DeadlineError) as raised:
            many(engine, "filter", q(DECIDE), ["a"], deadline=0)
        assert "records" in raised.value.facts
        assert isinstance(raised.value.details, tuple)
        assert not hasattr(raised.value, "completion")

    def test_a_tally_sums_the_calls_that_name_it(self, engine):
        tally = vq.Tally()
        many(engine, "filter", q(DECIDE), ["a", "b"], tally=tally)
        many(engine, "decide_many", q(DECIDE), ["c"], tally=tally)
        assert tally.facts["records"] == 3 and tally.facts["requests_sent"] == 3
        assert tally.facts == tally.facts

    @pytest.mark.parametrize("context, requests", [("Colours of fruit.", 1), (None, 5)])
    def test_the_plan_names_the_first_body_and_the_requests_many_sends(
            self, engine, fake_backend, context, requests):
        records = [f"record {i}" for i in range(5)]
        plan = engine.plan(q(DECIDE), records, None, context)
        many(engine, "decide_many", q(DECIDE), records, None, context)
        bodies = [r["body"] for r in sent(fake_backend)]
        assert plan["requests"] == len(bodies) == requests
        first = plan["first_body"].decode()
        if requests == 1:
            assert first == bodies[0]
        else:
            # One request per record, sent by several workers at once: the
            # first planned body is the first record's.
            assert first == next(b for b in bodies if json.loads(b)["state"] == records[0])


@pytest.mark.timeout(60)
def test_two_threads_call_one_engine_at_once_and_one_tally_sums_both(engine):
    tally = vq.Tally()
    values, failures = {}, []
    start = threading.Barrier(2)

    def call(name, count):
        try:
            start.wait()
            values[name] = many(engine, "decide_many", q(DECIDE),
                                [f"{name}{i}" for i in range(count)], tally=tally)
        except BaseException as failure:  # handed to the test's thread
            failures.append(failure)

    threads = [threading.Thread(target=call, args=(n, k)) for n, k in (("a", 3), ("b", 5))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(50)
    assert failures == []
    assert values["a"].value == [True] * 3 and values["b"].value == [True] * 5
    assert tally.facts["records"] == 8 and tally.facts["requests_sent"] == 8
    assert tally.facts == tally.facts


class TestLabelMany:
    @pytest.mark.parametrize("text, table, expected", [
        (CHOOSE, {"choices": {"Which colour?": "blue"}}, ["blue", "blue"]),
        (TAG, {"yes": {'"red"': 0.9, '"blue"': 0.1}}, [["red"], ["red"]]),
        (TAG, {"yes": {'"red"': 0.1, '"blue"': 0.1}}, [[], []]),
        (DECIDE, {"yes": {"red": 0.1}}, [False, False]),
    ])
    def test_values(self, engine, fake_backend, text, table, expected):
        fake_backend.table(table)
        question = q(text)
        call = label_many(engine, question.kind, question, ["x", "y"])
        assert call.value == expected

    def test_a_score_is_a_float(self, engine):
        call = label_many(engine, "score", q(SCORE), ["x"])
        assert call.value == [1.0] and type(call.value[0]) is float


class TestAnnotate:
    def test_plain_dicts_in_set_order_with_the_failure_dict(self, engine, fake_backend):
        fake_backend.table({"fail": ["is it big?"]})
        call = engine.annotate(vq._QuestionSet._from_json(SET), ["a", "b"], None, None, None)
        failed = {"failed": {"kind": "backend", "cause": "wrong_kind"}}
        assert call.value == [{"red": True, "big": failed}, {"red": True, "big": failed}]
        assert [list(d) for d in call.value] == [["red", "big"], ["red", "big"]]
        assert list(call.value[0]["big"]["failed"]) == ["kind", "cause"]
        call.value[0]["mutable"] = 1  # plain dicts, not frozen


    @pytest.mark.parametrize("raised, expected", [
        (ValueError("not JSON"), vq.LocalError),
        (KeyboardInterrupt(), KeyboardInterrupt),
    ])
    def test_a_failed_rebuild_keeps_the_calls_facts(self, engine, monkeypatch, raised,
                                                    expected):
        # The documents are read with the json module the interpreter has.
        class Failing:
            @staticmethod
            def loads(text):
                raise raised

        monkeypatch.setitem(sys.modules, "json", Failing)
        with pytest.raises(expected) as failed:
            engine.annotate(vq._QuestionSet._from_json(SET), ["a"], None, None, None)
        monkeypatch.undo()
        assert type(failed.value) is expected
        if expected is vq.LocalError:
            assert str(failed.value) == "the completed result could not be rebuilt"
            assert failed.value.__cause__ is raised
        assert failed.value.facts["records"] == 1
        assert len(failed.value.details) == 2  # one event per member
        assert not hasattr(failed.value, "completion")


class TestRank:
    def test_most_likely_first_equal_ones_in_input_order(self, engine, fake_backend):
        fake_backend.table({"in_state": True, "yes": {"r2": 0.9, "r0": 0.5, "r1": 0.5, "r3": 0.5}})
        call = order(engine, "rank", ordering("rank"), ["r0", "r1", "r2", "r3"])
        assert call.value == [(2, "r2", 0.9), (0, "r0", 0.5), (1, "r1", 0.5), (3, "r3", 0.5)]
        assert [type(x) for x in call.value[0]] == [int, str, float]

    def test_a_blank_record_is_refused_before_anything_is_sent(self, engine, fake_backend):
        with pytest.raises(vq.UsageError, match="^evidence is text, not white space$"):
            order(engine, "rank", ordering("rank"), ["a", "  ", "b"])
        assert sent(fake_backend) == []

    def test_the_record_limit_holds(self, fake_backend, home, monkeypatch):
        monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")
        engine = vq._Engine(base_url=fake_backend.base, cache=False, max_requests=2)
        with pytest.raises(vq.UsageError,
                           match="^this engine answers at most 2 records in one call$"):
            order(engine, "rank", ordering("rank"), ["a", "b", "c"])
        assert sent(fake_backend) == []


class TestFind:
    def test_the_chosen_record_with_its_input_index(self, engine, fake_backend):
        fake_backend.table({"choices": {"Which is red?": "u002"}})
        call = order(engine, "find", ordering("find"), ["r0", "r1", "r2"])
        assert call.value == [(1, "r1", 0.9)]
        assert len(sent(fake_backend)) == 1

    def test_a_batch_changes_nothing(self, engine, fake_backend):
        fake_backend.table({"choices": {"Which is red?": "u002"}})
        assert order(engine, "find", ordering("find"), ["r0", "r1"], 1).value == [(1, "r1", 0.9)]

    def test_none_chosen_gives_an_empty_list(self, engine, fake_backend):
        fake_backend.table({"choices": {"Which is red?": "none"}})
        none = ordering("find")._offering_none()
        assert order(engine, "find", none, ["r0", "r1"]).value == []

    @pytest.mark.parametrize("offering_none, count, message", [
        (False, 1, "find takes 2 to 255 units"),
        (False, 256, "find takes 2 to 255 units"),
        (True, 255, "a find question offering none takes 2 to 254 units"),
    ])
    def test_unit_counts_are_refused_before_any_request(self, engine, fake_backend, offering_none,
                                                        count, message):
        question = ordering("find")._offering_none() if offering_none else ordering("find")
        with pytest.raises(vq.UsageError, match=f"^{message}$"):
            order(engine, "find", question, [f"r{i}" for i in range(count)])
        assert sent(fake_backend) == []

    def test_the_largest_unit_counts_run(self, engine, fake_backend):
        assert len(order(engine, "find", ordering("find"), ["a", "b"]).value) == 1
        none = ordering("find")._offering_none()
        order(engine, "find", none, [f"r{i}" for i in range(254)])
        assert len(sent(fake_backend)) == 2


class TestRecognizeAndRelate:
    KINDS = [("PERSON", None), ("ORG", "a company")]
    RULE = ("works_for", "PERSON", "ORG", False)

    def test_recognize_without_rules_has_no_relations(self, engine, fake_backend):
        fake_backend.table({"labels": {}})
        call = engine.recognize(vq._Recognize._build(self.KINDS, [], None, None), "Ann works.",
                                None, None)
        assert type(call.value) is vq.Recognized
        assert call.value.relations is None

    def test_recognize_with_rules_that_found_nothing_has_an_empty_list(self, engine,
                                                                       fake_backend):
        fake_backend.table({"labels": {}})
        ask = vq._Recognize._build(self.KINDS, [self.RULE], None, None)
        call = engine.recognize(ask, "Ann works.", None, None)
        assert call.value.relations == []

    def test_relate_gives_edges(self, engine):
        call = engine.relate(vq._Relate._build([self.RULE], None),
                             [("Ann", "PERSON"), ("Acme", "ORG")], None, None)
        assert [type(edge) for edge in call.value] == [vq.Edge]
        edge = call.value[0]
        assert (edge.relation, edge.probability, edge.either) == ("works_for", 0.75, False)
        assert call.facts["requests_sent"] == 1


def test_a_conversion_that_fails_is_a_local_error_with_the_calls_facts(probe):
    made = probe.call(None, 1.5, None, [{"question_sha256": "x"}])
    rebuilt = "^the completed result could not be rebuilt$"
    with pytest.raises(probe.LocalError, match=rebuilt) as raised:
        probe.converted_documents(['{"a": 1}', "{not json"], 1.5, None,
                                  [{"question_sha256": "x"}])
    assert isinstance(raised.value.__cause__, ValueError)
    assert raised.value.facts == made.facts
    assert raised.value.details == made.details
    good = probe.converted_documents(['{"a": 1}'], 1.5, None, [])
    assert good.value == [{"a": 1}] and good.facts == made.facts


@pytest.mark.parametrize("kind, class_byte, score, label, labels, expected", [
    (0, 0, 0.0, None, [], True),
    (0, 1, 0.0, None, [], False),
    (0, 2, 0.0, None, [], None),
    (1, 0, 0.0, "blue", [], "blue"),
    (1, 0, 0.0, None, [], None),
    (2, 0, 1.5, None, [], 1.5),
    (3, 0, 0.0, None, ["a", "b"], ["a", "b"]),
    (3, 0, 0.0, None, [], []),
] + [
    (4, cause, 0.0, None, [], {"failed": {"kind": "backend", "cause": name}})
    for cause, name in enumerate(["missing_answer", "wrong_kind", "missing_probability",
                                  "invalid_probability", "invalid_distribution",
                                  "unexpected_probability"])
])
def test_an_annotated_answer_as_a_python_value(probe, kind, class_byte, score, label, labels,
                                               expected):
    value = probe.annotated(kind, class_byte, score, label, labels)
    assert value == expected and type(value) is type(expected)
    if kind == 4:
        assert list(value["failed"]) == ["kind", "cause"]
