"""Completed results as Python values: frozen facts and events, the Call
class, and public errors raised with their facts (through the test probe,
which builds them from core values)."""
import types

import pytest

EVENT = {"index": 1, "answer": ("decision", 0), "model": "m"}


class TestFrozen:
    def test_keys_come_in_byte_order_whatever_order_they_were_written_in(self, probe):
        value = probe.frozen('{"b":1,"a":2,"B":3,"\u00e9":4,"aa":5}')
        assert list(value) == ["B", "a", "aa", "b", "\u00e9"]
        nested = probe.frozen('{"z":{"y":1,"x":2}}')["z"]
        assert list(nested) == ["x", "y"]

    def test_mappings_are_read_only_and_arrays_are_tuples(self, probe):
        value = probe.frozen('{"list":[1,[2,{"k":3}]],"map":{"k":1}}')
        assert type(value) is types.MappingProxyType
        assert value["list"] == (1, (2, types.MappingProxyType({"k": 3})))
        for mapping in (value, value["map"], value["list"][1][1]):
            with pytest.raises(TypeError):
                mapping["k"] = 2

    @pytest.mark.parametrize("text,expected,kind", [
        ("2.0", 2.0, float), ("2", 2, int), ('"2"', "2", str), ("-5", -5, int),
        ("18446744073709551615", 18446744073709551615, int), ("-9223372036854775808",
                                                             -9223372036854775808, int),
        ("1e-7", 1e-7, float), ("null", None, type(None)), ("true", True, bool),
    ])
    def test_numbers_and_scalars_are_what_json_loads_gives(self, probe, text, expected, kind):
        value = probe.frozen(text)
        assert type(value) is kind
        assert value == expected


class TestCall:
    def test_facts_are_frozen_with_whole_floats_kept(self, probe):
        call = probe.call(["x"], 2.0, "0.002000", [])
        assert type(call.facts) is types.MappingProxyType
        assert list(call.facts) == sorted(call.facts)
        assert call.facts["seconds"] == 2.0 and type(call.facts["seconds"]) is float
        assert call.facts["records"] == 2 and type(call.facts["records"]) is int
        assert call.facts["estimated_cost_usd"] == "0.002000"
        with pytest.raises(TypeError):
            call.facts["records"] = 3

    def test_details_are_the_frozen_events(self, probe):
        assert probe.call(1, 0.0, None, []).details == ()
        details = probe.call(1, 0.0, None, [EVENT, EVENT]).details
        assert len(details) == 2
        assert list(details[0]) == ["answer", "cached", "failed_questions", "index", "model",
                                    "position", "question_sha256", "requests", "requests_sent",
                                    "url"]
        assert (details[0]["answer"], details[0]["index"], details[0]["model"]) == (True, 1, "m")

    def test_getters_return_the_same_object_every_time(self, probe):
        call = probe.call(["x"], 1.0, None, [EVENT])
        assert call.probability is None
        for name in ("value", "probability", "facts", "details"):
            assert getattr(call, name) is getattr(call, name)

    def test_with_value_and_probability_share_the_rest(self, probe):
        value = ["x"]
        call = probe.call(value, 1.0, None, [EVENT])
        other = call._with_value("y")
        assert call.value is value and other.value == "y"
        assert other.facts is call.facts and other.details is call.details
        assert other.probability is None
        third = other._with_probability(0.25)
        assert third.probability == 0.25 and other.probability is None
        assert third.value == "y" and third.facts is call.facts and third.details is call.details

    @pytest.mark.parametrize("value", [[], False, 0, None, ["x"], True])
    def test_is_never_truthy(self, probe, value):
        call = probe.call(value, 1.0, None, [])
        message = "a Velquorin Call is not truthy; use vq.filter(q)(xs) to batch the records"
        with pytest.raises(TypeError, match=message.replace(".", r"\.").replace("(", r"\(")
                           .replace(")", r"\)")):
            bool(call)
        with pytest.raises(TypeError):
            if call:
                pass

    def test_compares_by_identity(self, probe):
        call = probe.call(1, 1.0, None, [])
        assert call == call
        assert call != probe.call(1, 1.0, None, [])

    def test_a_cycle_through_a_call_is_collected(self, probe):
        import gc
        import weakref

        class Holder:
            pass

        holder = Holder()
        holder.call = probe.call(holder, 1.0, None, [])
        alive = weakref.ref(holder)
        del holder
        gc.collect()
        assert alive() is None


class TestObservations:
    def test_value_events_leave_the_details_unchanged(self, probe):
        details = probe.details(["question", "value", "question", "value"])
        assert [event["index"] for event in details] == [0, 2]

    def test_an_event_after_a_failed_write_is_kept_but_the_failure_shows(self, probe):
        assert probe.details(["question", "lost", "question"]) == (
            "a question event could not be written")


DIGEST = "0123456789abcdef" * 4
EDGE_EVENTS = [
    ("yes", {"answer": ("decision", 0), "probabilities": 0.75, "usage": (10, 1)}),
    ("no", {"answer": ("decision", 1), "probabilities": 0.0}),
    ("undecided", {"answer": ("decision", 2), "probabilities": 0.5}),
    ("a class past undecided", {"answer": ("decision", 9)}),
    ("a pick", {"answer": ("choice", "caf\u00e9"), "confidence": 0.9,
                "probabilities": [("caf\u00e9", 0.9), ("\u65e5\u672c", 0.1)]}),
    ("no pick", {"answer": ("choice", None), "probabilities": [("a", 0.5), ("b", 0.5)]}),
    ("a score", {"answer": ("score", 1.5), "confidence": 0.25,
                 "probabilities": [("low", 0.25), ("mid", 0.25), ("high", 0.5)]}),
    ("a whole score", {"answer": ("score", 2.0)}),
    ("a score that is not a number", {"answer": ("score", float("nan"))}),
    ("an infinite score", {"answer": ("score", float("inf"))}),
    ("negative zero", {"answer": ("score", -0.0), "probabilities": -0.0, "confidence": -0.0}),
    ("extreme floats", {"answer": ("score", 1e300), "probabilities": 5e-324,
                        "confidence": 2.2250738585072014e-308}),
    ("probabilities that are not finite", {"answer": ("decision", 0),
                                           "probabilities": float("nan"),
                                           "confidence": float("-inf")}),
    ("names with probabilities that are not finite",
     {"probabilities": [("a", float("nan")), ("b", float("inf"))]}),
    ("no names", {"probabilities": []}),
    ("tags", {"answer": ("tags", ["b", "a"]), "probabilities": [("a", 0.2), ("b", 0.9)]}),
    ("no tags", {"answer": ("tags", [])}),
    ("failed without usage", {"failed": 1, "failed_questions": 1}),
    *[(f"failed with cause {cause}", {"failed": cause, "failed_questions": 1, "usage": (5, 0)})
      for cause in range(6)],
    ("the largest numbers", {"index": 2**64 - 1, "position": 2**64 - 1,
                             "requests_sent": 2**64 - 1, "failed_questions": 2**64 - 1,
                             "usage": (2**64 - 1, 2**64 - 1)}),
    ("a member and a stage", {"member": "gr\u00f6\u00dfe", "stage": "kind", "position": 3}),
    ("cached", {"cached": True, "requests_sent": 0}),
    ("digests as they come", {"question_sha256": "x", "requests": [
        DIGEST, "not a digest", DIGEST.upper(), DIGEST[:-1], ""]}),
    ("no requests", {"requests": []}),
    ("empty texts", {"model": "", "url": "", "member": "", "stage": ""}),
]


class TestEventsAsFrozenJson:
    """Events are frozen from their compact form into what `frozen` makes of
    each event's written JSON object."""

    @staticmethod
    def same(mine, theirs):
        assert repr(mine) == repr(theirs)

        def kinds(value):
            if type(value) is types.MappingProxyType:
                return ("mapping", [(k, kinds(v)) for k, v in value.items()])
            if type(value) is tuple:
                return ("tuple", [kinds(v) for v in value])
            return type(value).__name__

        assert kinds(mine) == kinds(theirs)

    @pytest.mark.parametrize("name, event", EDGE_EVENTS, ids=[n for n, _ in EDGE_EVENTS])
    def test_one_event(self, probe, name, event):
        mine, theirs = probe.events_frozen([event])
        assert type(mine) is tuple and len(mine) == 1
        self.same(mine, theirs)

    def test_every_event_in_one_list(self, probe):
        # Events one after another share texts, shapes and name lists, and
        # part again: each still shows its own values.
        events = [event for _, event in EDGE_EVENTS] * 2
        mine, theirs = probe.events_frozen(events)
        self.same(mine, theirs)

    def test_events_that_repeat_and_vary_part_of_their_members(self, probe):
        # Events of a few shapes, each member drawn from a few values, so that
        # an event often follows one of its shape that differs in one member.
        import random

        draw = random.Random(38)
        choices = {
            "index": [0, 1, 300, 300], "position": [0, 0, 1], "requests_sent": [0, 1, 1],
            "failed_questions": [0, 0, 1], "cached": [False, True],
            "answer": [("decision", 0), ("decision", 1), ("decision", 2), ("choice", "a"),
                       ("choice", None), ("score", 1.0), ("tags", ["a"]), ("tags", [])],
            "probabilities": [0.5, 0.75, [("a", 0.5), ("b", 0.5)], [("a", 0.1)]],
            "confidence": [0.5, 0.25], "failed": [0, 1], "usage": [(1, 2), (3, 4)],
            "question_sha256": [DIGEST, DIGEST[::-1], "x"],
            "member": ["m", None], "stage": ["kind", None], "model": ["a", "b"],
        }
        events = []
        for _ in range(400):
            event = {name: draw.choice(values) for name, values in choices.items()
                     if draw.random() < 0.7}
            if "failed" in event:
                event.pop("answer", None)
            events.append(event)
        mine, theirs = probe.events_frozen(events)
        self.same(mine, theirs)

    def test_equal_values_are_one_object_within_a_call(self, probe):
        events = [{"index": i, "member": "m", "answer": ("tags", ["a", "b"]), "usage": (3, 1),
                   "requests": [DIGEST[:-2] + f"{i:02x}"], "probabilities": [("a", 0.5)]}
                  for i in range(3)]
        details = probe.call(None, 1.0, None, events).details
        first, second = details[0], details[2]
        for name in ("url", "model", "member", "question_sha256", "answer", "usage"):
            assert first[name] is second[name], name
        assert first["probabilities"][0][0] is second["probabilities"][0][0]
        assert [a is b for a, b in zip(first, second)] == [True] * len(first)
        assert first["requests"][0] != second["requests"][0]

    @pytest.mark.parametrize("field, value", [
        ("model", b"\xff"), ("url", b"ab\xed\xa0\x80"), ("member", b"\xc3"),
        ("stage", b"\x80"), ("question_sha256", b"\xff" * 64),
        ("requests", [DIGEST, b"\xc0\xaf"]), ("answer", ("choice", b"\xf8")),
        ("answer", ("tags", ["ok", b"\xfe"])), ("probabilities", [("ok", 0.5), (b"\xff", 0.5)]),
    ])
    def test_a_text_that_is_not_utf8_is_an_event_that_cannot_be_written(self, probe, field,
                                                                      value):
        mine, _ = probe.events_frozen([{}, {field: value}, {}])
        assert mine == "a question event could not be written"


class TestRaised:
    @pytest.mark.parametrize("kind,name", [(0, "UsageError"), (1, "BackendError"),
                                           (2, "LocalError"), (3, "Cancelled"),
                                           (4, "DeadlineError"), (5, "DefectError")])
    def test_a_public_error_with_facts_carries_them(self, probe, kind, name):
        error = probe.raised(kind, "the message", False, True)
        assert type(error) is getattr(probe, name)
        assert error.args == ("the message",)
        assert error.retryable is False
        assert type(error.facts) is types.MappingProxyType
        assert error.facts["seconds"] == 2.0

    def test_a_public_error_without_facts_has_no_facts_attribute(self, probe):
        error = probe.raised(0, "the message", False, False)
        assert not hasattr(error, "facts")

    def test_a_retryable_public_error_is_raised_retryable(self, probe):
        error = probe.raised(1, "", True, False)
        assert type(error) is probe.BackendError
        assert error.retryable is True
        assert type(error).retryable is False
