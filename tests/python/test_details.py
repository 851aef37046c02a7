"""The `details` of calls, pinned: for the same fake replies every call
gives the same frozen question events, member by member and type by type,
as the table details_table.json holds. The table was taken once from the
events as the module first showed them; a change to how events are kept
or frozen must leave it as it is.

Two things differ from one run to the next and are normalised before the
comparison: the fake backend's port in "url", and the request digests,
which are taken over the backend address and so change with the port.
Each digest is checked to be 64 lowercase hexadecimal characters and then
stands as "<request N>", N counting the distinct digests of one case in
order of first appearance, so that which events share a request is still
compared.

Regenerate the table (only when the events are meant to change):

    VELQUORIN_PROBE_DIR=build/core/probe python tests/python/test_details.py --write
"""
import json
import os
import pathlib
import re
import sys
import tempfile
import threading
import time
import types

import polars as pl
import pyarrow as pa
import pytest

import velquorin._velquorin as vq

pytestmark = pytest.mark.timeout(120)

TABLE = pathlib.Path(__file__).with_name("details_table.json")
DIGEST = re.compile(r"[0-9a-f]{64}")

DECIDE = '{"decide": "Is this a complaint?"}'
BANDED = '{"decide": "Is this a complaint?", "threshold": "0.2:0.8"}'
CHOOSE = '{"choose": "Which topic?", "options": ["delivery", "quality", "price", "other"]}'
SCORE = '{"score": "How angry?", "levels": ["calm", "cross", "furious"]}'
TAG = '{"tag": "Which topics?", "labels": ["delivery", "quality", "price"]}'
FIND = "Which one is late?"
SET = ('{"version": 1, "questions": {"complaint": {"decide": "Is this a complaint?"}, '
       '"topic": {"choose": "Which topic?", "options": ["delivery", "quality"]}}}')
ANSWERS = {"in_state": True, "yes": {"late": 0.95, "fine": 0.05, "so-so": 0.5},
           "choices": {"parcel": "delivery", "broken": "quality", "costly": "price"},
           "labels": {"Ann": "SINGLE"}, "kinds": {"Ann": "PERSON"}}
TEXTS = ["the parcel came late", "it was fine", "broken on arrival, so-so", "costly"]
CONTEXT = "Reviews of one shop."


def q(text):
    return vq.Question._from_json(text)


def recognize_spec():
    return vq._Recognize._build([("PERSON", None)], [], None, None)


# Each case takes (engine, backend) with the answer table loaded and gives
# the details to compare.

def many_with_a_context(engine, backend):
    return engine.many("decide_many", q(DECIDE), TEXTS, None, CONTEXT, None, None).details


def many_over_a_generator_with_a_band(engine, backend):
    return engine.many("decide_many", q(BANDED), iter(TEXTS), None, None, None, None).details


def label_many_choose(engine, backend):
    return engine.label_many("choose", q(CHOOSE), TEXTS, None, CONTEXT, None, None).details


def label_many_score_and_tag(engine, backend):
    return (engine.label_many("score", q(SCORE), TEXTS[:2], None, None, None, None).details
            + engine.label_many("tag", q(TAG), TEXTS[2:], None, CONTEXT, None, None).details)


def ask_every_verb(engine, backend):
    details = ()
    for verb, question in (("decide", DECIDE), ("decide", BANDED), ("choose", CHOOSE),
                           ("score", SCORE), ("tag", TAG), ("details", CHOOSE)):
        details += engine.ask(verb, q(question), TEXTS[2], None, None).details
    return details


def annotate_frame(engine, backend):
    backend.table({**ANSWERS, "fail": ["Which topic?"]})
    frame = pl.DataFrame({"id": [1, 2, 3, 4, 5], "text": [TEXTS[0], None, TEXTS[1], None,
                                                          TEXTS[2]]})
    questions = vq._QuestionSet._from_json(SET)
    return vq._annotate_frame(engine, questions, frame, "text", None, None, None).details


def column_calls(engine, backend):
    column = pa.array([None, TEXTS[0], None, TEXTS[3], TEXTS[1]])
    return (engine.ask("choose", q(CHOOSE), column, None, None).details
            + engine.many("decide_many", q(DECIDE), column, None, CONTEXT, None, None).details)


def failed_frame_call(engine, backend):
    # Each row's recognition takes two requests here (boundary, then kind):
    # the second row's second request fails, after the first row's events.
    backend.script([{}, {}, {}, {"status": 503}])
    frame = pl.DataFrame({"text": [None, "Ann came", "Ann left", "Ann ran"]})
    with pytest.raises(vq.BackendError) as raised:
        vq._recognize_frame(engine, recognize_spec(), frame, "text", None, None)
    assert raised.value.facts["requests_sent"] == 4
    return raised.value.details


def recognize_and_find(engine, backend):
    return (engine.recognize(recognize_spec(), "Ann left early", None, None).details
            + engine.order("find", vq.Question._ordering("find", FIND), TEXTS, None, None, None,
                           None).details)


def cancelled_call(engine, backend):
    # Three requests go out at once; the second reply is held while the
    # token is cancelled, so the call ends cancelled after all three rows.
    backend.script([{}, {"delay_ms": 3000}])
    token = vq.CancelToken()

    def cancel_once_all_are_sent():
        give_up = time.monotonic() + 30
        while len(backend.log()["requests"]) < 3 and time.monotonic() < give_up:
            time.sleep(0.005)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_all_are_sent)
    canceller.start()
    try:
        with pytest.raises(vq.Cancelled) as raised:
            engine.many("decide_many", q(DECIDE), TEXTS[:3], None, None, None, token)
    finally:
        canceller.join(60)
    completion = raised.value.completion.result(60)
    assert (completion.outcome, completion.kind) == ("failed", "cancelled")
    return completion.details


CASES = [many_with_a_context, many_over_a_generator_with_a_band, label_many_choose, label_many_score_and_tag,
         ask_every_verb, annotate_frame, column_calls, failed_frame_call, recognize_and_find,
         cancelled_call]

ALLOWED = (types.MappingProxyType, tuple, str, int, float, bool, type(None))


def checked_types(value):
    """Every value of a frozen event is one of the frozen kinds, exactly."""
    assert type(value) in ALLOWED, type(value)
    if type(value) is types.MappingProxyType:
        assert all(type(k) is str for k in value)
        for item in value.values():
            checked_types(item)
    elif type(value) is tuple:
        for item in value:
            checked_types(item)


def shown(details, port):
    """The details as the table holds them: one repr per event, the port and
    the request digests normalised."""
    assert type(details) is tuple
    digests = {}
    shown = []
    for event in details:
        assert type(event) is types.MappingProxyType
        checked_types(event)
        for digest in event["requests"]:
            assert DIGEST.fullmatch(digest), digest
            digests.setdefault(digest, f"<request {len(digests) + 1}>")
        text = repr(event).replace(f"127.0.0.1:{port}/", "127.0.0.1:PORT/")
        for digest, name in digests.items():
            text = text.replace(f"'{digest}'", f"'{name}'")
        shown.append(text)
    return shown


def run_case(case, backend):
    backend.reset()
    backend.table(ANSWERS)
    engine = vq._Engine(base_url=backend.base, cache=False, max_retries=0)
    return shown(case(engine, backend), backend.port)


@pytest.fixture
def engine_home(home, monkeypatch):
    monkeypatch.setenv("VELQUORIN_API_KEY", "test-key")


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_details_are_as_pinned(case, fake_backend, engine_home):
    expected = json.loads(TABLE.read_text())[case.__name__]
    got = run_case(case, fake_backend)
    assert len(got) == len(expected)
    for index, (event, pinned) in enumerate(zip(got, expected)):
        assert event == pinned, f"event {index}"


def write_table():
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from helpers import start_fake_backend

    with tempfile.TemporaryDirectory() as folder:
        os.environ["HOME"] = folder
        os.environ["VELQUORIN_API_KEY"] = "test-key"
        backend = start_fake_backend()
        try:
            table = {case.__name__: run_case(case, backend) for case in CASES}
        finally:
            backend.stop()
    TABLE.write_text(json.dumps(table, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    write_table()
