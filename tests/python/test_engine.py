"""_Engine: its thirteen keywords (conversion order, refusals, the builder's
own refusals), the process engine, plan and usage. The worker width is fixed
by the first engine of a process that names a throttle, so those cases and
every _process() case run in a child interpreter."""
import math
import os
import pathlib
import re
import textwrap

import pytest

import velquorin._velquorin as vq
from helpers import run_python

THROTTLE = "a throttle is a whole number from 1 through 32"
BATCH = "batch is 'max' or a whole number of 1 or more"
REQUESTS = "a request limit is a whole number of 1 or more"
TOTAL = "max_requests_total is a whole number of 0 or more"
BYTES = "max_request_bytes is a whole number"
CACHE = "cache is a folder path, False for no cache, or True for the default folder"
TIMEOUT = "a timeout is a whole number of seconds above zero"
RETRIES = "max_retries is a whole number"
CONTEXT = "context is nonblank text"
DECIDE = '{"decide": "Is it red?"}'


@pytest.fixture
def env(home, monkeypatch):
    """A HOME of its own and no VELQUORIN_* variable from outside."""
    for name in list(os.environ):
        if name.startswith("VELQUORIN_"):
            monkeypatch.delenv(name)
    return home


def config_file(home):
    folder = home / "Library" / "Application Support" / "velquorin"
    folder.mkdir(parents=True, exist_ok=True)
    return folder / "config.json"


def engine(fake_backend, **keywords):
    return vq._Engine(base_url=fake_backend.base, **keywords)


def child(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter; its stdout, checked for status 0."""
    out = run_python(textwrap.dedent(code), env=env, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


class TestKeywords:
    @pytest.mark.parametrize("keywords, message", [
        ({"throttle": True}, THROTTLE),
        ({"throttle": 0}, THROTTLE),
        ({"throttle": 33}, THROTTLE),
        ({"throttle": 256}, THROTTLE),
        ({"throttle": 2.0}, THROTTLE),
        ({"batch": "MAX"}, BATCH),
        ({"batch": " max"}, BATCH),
        ({"batch": 0}, BATCH),
        ({"batch": True}, BATCH),
        ({"batch": 1.0}, BATCH),
        ({"max_requests": -1}, REQUESTS),
        ({"max_requests": 0}, REQUESTS),  # refused by the builder
        ({"max_requests_total": 2**64}, TOTAL),
        ({"max_requests_total": -1}, TOTAL),
        ({"max_requests_total": True}, TOTAL),
        ({"max_request_bytes": -1}, BYTES),
        ({"max_request_bytes": 0}, "max_request_bytes is a whole number of at least 1"),
        ({"max_retries": 2**32}, RETRIES),
        ({"max_retries": -1}, RETRIES),
        ({"timeout": 2.0}, TIMEOUT),
        ({"timeout": -1}, TIMEOUT),
        ({"timeout": 0}, "a timeout is a time above zero"),
        ({"timeout": 86401}, "a timeout is at most 86400 seconds"),
        # 18446744074 s is about 2**64 ns: converted unchecked it would wrap
        # to a third of a second and pass.
        ({"timeout": 18446744074}, "a timeout is at most 86400 seconds"),
        ({"cache": 1}, CACHE),
        ({"cache": b"/tmp/x"}, CACHE),
        ({"cache": ""}, "a cache folder is a path, not empty"),
        ({"record": b"/tmp/x"}, "record is a folder path"),
        ({"replay": 5}, "replay is a folder path"),
        ({"profile": object()}, "profile is a file path"),
        ({"record": ""}, "a recording folder is a path, not empty"),
        ({"profile": ""}, "a profile file is a path, not empty"),
    ])
    def test_refusals(self, env, fake_backend, keywords, message):
        with pytest.raises(vq.UsageError, match=f"^{re.escape(message)}$") as raised:
            engine(fake_backend, **keywords)
        assert raised.value.kind == "usage" and raised.value.retryable is False
        assert not hasattr(raised.value, "facts")

    @pytest.mark.parametrize("keywords", [
        {"batch": "max"},
        {"batch": 3},
        {"max_requests": 1},
        {"max_requests_total": 0},
        {"max_requests_total": 2**64 - 1},
        {"max_retries": 2**32 - 1},
        {"max_retries": 0},
        {"timeout": 86400},
        {"cache": True},
        {"cache": False},
        {"cache": "relative/cache"},
        {"model": "m-2", "max_request_bytes": 5000},
        {"throttle": None, "batch": None, "cache": None, "profile": None},
    ])
    def test_accepted(self, env, fake_backend, keywords):
        assert type(engine(fake_backend, **keywords)) is vq._Engine

    def test_a_path_object_is_a_path(self, env, fake_backend, tmp_path):
        engine(fake_backend, cache=tmp_path / "cache")
        engine(fake_backend, cache=False, record=tmp_path / "rec")
        assert list(tmp_path.iterdir()) == [env]

    def test_base_url_and_model_are_str(self, env, fake_backend):
        with pytest.raises(TypeError, match="'base_url'"):
            vq._Engine(base_url=5)
        with pytest.raises(TypeError, match="'model'"):
            engine(fake_backend, model=b"m")
        with pytest.raises(UnicodeEncodeError):
            engine(fake_backend, model="\udcff")
        with pytest.raises(TypeError):
            vq._Engine(fake_backend.base)
        with pytest.raises(TypeError):
            engine(fake_backend, colour="red")

    def test_the_first_faulty_keyword_in_order_is_reported(self, env, fake_backend):
        with pytest.raises(vq.UsageError, match=f"^{THROTTLE}$"):
            engine(fake_backend, throttle=0, cache=1)
        with pytest.raises(vq.UsageError, match=f"^{re.escape(BATCH)}$"):
            engine(fake_backend, max_requests=-1, batch=0, profile=5)
        with pytest.raises(vq.UsageError, match="^record is a folder path$"):
            engine(fake_backend, profile=5, record=5, cache=1)

    def test_keywords_are_converted_before_the_configuration_is_read(self, env, fake_backend):
        config_file(env).write_text("{")
        with pytest.raises(vq.UsageError) as broken:
            engine(fake_backend)
        # A bad cache is found only after the configuration: its error wins.
        with pytest.raises(vq.UsageError) as with_cache:
            engine(fake_backend, cache=1)
        assert str(with_cache.value) == str(broken.value) != CACHE
        with pytest.raises(vq.UsageError, match="^profile is a file path$"):
            engine(fake_backend, profile=5)

    @pytest.mark.timeout(30)
    def test_a_profile_that_is_not_a_readable_regular_file_fails_at_once(
            self, env, fake_backend, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)  # nobody writes: a reader that waited would hang here
        for profile in (fifo, "/dev/zero", str(tmp_path / "p.json") + "\0.json", tmp_path / "none"):
            with pytest.raises(vq.LocalError, match="^the profile file could not be read$"):
                engine(fake_backend, profile=profile)

    def test_nothing_is_created_by_construction(self, env, fake_backend):
        engine(fake_backend)
        engine(fake_backend, cache=True)
        assert list(env.iterdir()) == []


class TestThrottle:
    def test_the_first_throttle_fixes_the_width_of_the_process(self, env, fake_backend):
        out = child(f"""
            import velquorin._velquorin as vq
            vq._Engine(base_url={fake_backend.base!r}, throttle=32)
            vq._Engine(base_url={fake_backend.base!r}, throttle=32)
            try:
                vq._Engine(base_url={fake_backend.base!r}, throttle=3)
            except vq.UsageError as e:
                print("refused", e.kind)
        """)
        assert out.split() == ["refused", "usage"]


class TestProcessEngine:
    def test_two_calls_give_two_objects_over_one_engine(self, env):
        out = child("""
            import velquorin._velquorin as vq
            a, b = vq._Engine._process(), vq._Engine._process()
            print(type(a).__name__, a is not b, a.usage() == b.usage())
        """)
        assert out.split() == ["_Engine", "True", "True"]

    def test_an_environment_mended_after_a_failure_builds_the_engine(self, env):
        out = child("""
            import os
            import velquorin._velquorin as vq
            os.environ["VELQUORIN_BATCH"] = "many"
            try:
                vq._Engine._process()
            except vq.UsageError as e:
                print("refused")
            del os.environ["VELQUORIN_BATCH"]
            print(type(vq._Engine._process()).__name__)
        """)
        assert out.split() == ["refused", "_Engine"]

    def test_docstrings(self):
        assert vq._Engine._process.__doc__ == "The process engine, built once from the environment."
        assert vq._Engine._process.__text_signature__ == "()"
        assert vq._Engine.plan.__text_signature__ == "($self, question, records, batch, context)"
        assert vq._Engine.plan.__doc__ == "The public core planner over a complete, validated input."
        assert vq._Engine.usage.__doc__ == "This engine's totals."
        assert vq._Engine.__doc__ == "The engine behind `vq.Engine` and the module functions."


class TestPlan:
    KEYS = ["records", "requests", "estimated_bytes", "estimated_input_tokens", "upper_bound",
            "first_body"]

    def test_nothing_is_sent_or_written(self, env, fake_backend):
        e = engine(fake_backend, cache=True)
        plan = e.plan(vq.Question._from_json(DECIDE), ["red apple", "green pear"], None, None)
        assert list(plan) == self.KEYS
        assert (plan["records"], plan["requests"], plan["upper_bound"]) == (2, 2, False)
        assert plan["first_body"].startswith(b"{") and type(plan["first_body"]) is bytes
        assert fake_backend.log()["requests"] == []
        assert list(env.iterdir()) == []
        assert e.usage()["requests_sent"] == 0

    def test_no_records_plan_no_body(self, env, fake_backend):
        plan = engine(fake_backend).plan(vq.Question._from_json(DECIDE), (), None, None)
        assert plan == {"records": 0, "requests": 0, "estimated_bytes": 0,
                        "estimated_input_tokens": (0, 0), "upper_bound": False, "first_body": None}

    def test_token_estimates_follow_the_body_bytes(self, env, fake_backend):
        e = engine(fake_backend)
        q = vq.Question._from_json(DECIDE)
        base = len(e.plan(q, ["x"], None, None)["first_body"])
        for records in (["x"], ["a" * 1000], ["x" * (1 + 1000 - base)], ["é" * 77, "b"] * 40):
            plan = e.plan(q, records, None, None)
            b = plan["estimated_bytes"]
            assert plan["estimated_input_tokens"] == (b * 129 // 250, math.ceil(b * 908 / 1000))
        one = e.plan(q, ["x" * (1 + 1000 - base)], None, None)
        assert len(one["first_body"]) == one["estimated_bytes"] == 1000
        assert one["estimated_input_tokens"] == (516, 908)

    def test_batch_and_context_shape_the_requests(self, env, fake_backend):
        e = engine(fake_backend)
        q = vq.Question._from_json(DECIDE)
        assert e.plan(q, ["a", "b", "c"], None, None)["requests"] == 3
        assert e.plan(q, ["a", "b", "c"], 2, "shared")["requests"] == 2
        assert e.plan(q, ["a", "b", "c"], "max", "shared")["requests"] == 1
        plan = e.plan(q, ["a"], None, "  the shared context ")
        assert b"  the shared context " in plan["first_body"]

    @pytest.mark.parametrize("records, batch, context, error, message", [
        ("one text", None, None, vq.UsageError, "the records are a list of str, not one str"),
        (["a", None], None, None, vq.UsageError, "record 1 is not a str"),
        (["a", "\udcff"], None, None, vq.UsageError,
         "record 1 holds a lone surrogate, which is not Unicode text"),
        (5, None, None, vq.UsageError, "the records are a list, tuple, or other iterable of str"),
        (["a"], 0, None, vq.UsageError, BATCH),
        (["a"], None, "  ", vq.UsageError, CONTEXT),
        (["a"], None, 5, vq.UsageError, CONTEXT),
        (["a"], None, "\udcff", vq.UsageError, CONTEXT),
        ([" "], None, None, vq.UsageError, "evidence is text, not white space"),
    ])
    def test_input_refusals(self, env, fake_backend, records, batch, context, error, message):
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            engine(fake_backend).plan(vq.Question._from_json(DECIDE), records, batch, context)

    def test_the_records_come_before_batch_and_context(self, env, fake_backend):
        with pytest.raises(vq.UsageError, match="^record 0 is not a str$"):
            engine(fake_backend).plan(vq.Question._from_json(DECIDE), [1], 0, " ")
        with pytest.raises(vq.UsageError, match=f"^{re.escape(BATCH)}$"):
            engine(fake_backend).plan(vq.Question._from_json(DECIDE), ["a"], 0, " ")

    @pytest.mark.parametrize("question, kind", [
        ('{"choose": "Which?", "options": ["a", "b"]}', None),
        ('{"tag": "Which?", "labels": ["a", "b"]}', None),
        ('{"score": "How?", "levels": ["a", "b"]}', None),
        ('{"decide": "Is it?", "threshold": "0.2:0.8"}', None),
    ])
    def test_decide_choose_tag_and_score_are_planned(self, env, fake_backend, question, kind):
        assert engine(fake_backend).plan(vq.Question._from_json(question), ["a"], None, None)["requests"] == 1

    def test_rank_and_find_are_refused_naming_plan(self, env, fake_backend):
        e = engine(fake_backend)
        for verb in ("rank", "find"):
            with pytest.raises(vq.UsageError, match=f"^plan does not take a {verb} question$"):
                e.plan(vq.Question._ordering(verb, "Which?"), ["a", "b"], None, None)

    def test_the_record_limit(self, env, fake_backend):
        e = engine(fake_backend, max_requests=2)
        assert e.plan(vq.Question._from_json(DECIDE), ["a", "b"], None, None)["records"] == 2
        with pytest.raises(vq.UsageError, match="^this engine answers at most 2 records in one call$"):
            e.plan(vq.Question._from_json(DECIDE), ["a", "b", "c"], None, None)

    def test_a_column_is_planned_over_its_present_rows(self, env, fake_backend):
        for items, present in ((["a", None, "b"], 2), ([None], 0), (["a"], 1)):
            plan = engine(fake_backend).plan(vq.Question._from_json(DECIDE),
                                             vq._Pandas(items, True), None, None)
            assert plan["records"] == present
        assert fake_backend.log()["requests"] == []

    def test_the_question_is_a_question(self, env, fake_backend):
        with pytest.raises(TypeError, match="'question'"):
            engine(fake_backend).plan(DECIDE, ["a"], None, None)


def test_usage_of_a_fresh_engine(env, fake_backend):
    usage = engine(fake_backend).usage()
    assert list(usage.items()) == [("requests_sent", 0), ("retries", 0), ("cache_answers", 0),
                                   ("input_tokens", 0), ("output_tokens", 0)]


def test_usage_counts_a_call_that_sent_one_request(env, fake_backend):
    e = engine(fake_backend, cache=False)
    e.ask("decide", vq.Question._from_json(DECIDE), "a red apple", None, None)
    assert len(fake_backend.log()["requests"]) == 1
    usage = e.usage()
    assert list(usage) == ["requests_sent", "retries", "cache_answers", "input_tokens",
                           "output_tokens"]
    assert (usage["requests_sent"], usage["retries"], usage["cache_answers"]) == (1, 0, 0)
