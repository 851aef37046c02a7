"""Frame and column results on the Python side: the exceptions of frame
failures, and answer columns as pandas pairs (through the test probe, which
builds them from core values)."""
import types

import pandas as pd
import pytest

pytestmark = pytest.mark.timeout(60)

EVENT = {"index": 3, "member": "size", "model": "m"}
CANCELLED = 3


class TestStopRaised:
    def test_an_accounted_cancellation_is_cancelled_with_facts_and_details(self, probe):
        error = probe.stop_raised("accounted", CANCELLED, "the call was cancelled", 4, [EVENT])
        assert type(error) is probe.Cancelled
        assert isinstance(error, KeyboardInterrupt)
        assert error.args == ("the call was cancelled",)
        assert error.kind == "cancelled"
        assert error.retryable is False
        assert type(error.facts) is types.MappingProxyType
        assert error.facts["records"] == 4
        assert type(error.details) is tuple
        assert len(error.details) == 1
        assert error.details[0]["index"] == 3
        assert error.details[0]["member"] == "size"

    def test_an_accounted_failure_without_events_has_empty_details(self, probe):
        error = probe.stop_raised("accounted", 1, "the backend said no", 2, [])
        assert type(error) is probe.BackendError
        assert error.details == ()
        assert error.facts["records"] == 2

    @pytest.mark.parametrize("records", [None, 5])
    def test_a_refusal_is_a_usage_error_whose_message_is_the_text(self, probe, records):
        error = probe.stop_raised("refused", 5, "the engine omitted an input row", records, [])
        assert type(error) is probe.UsageError
        assert error.args == ("the engine omitted an input row",)
        assert error.kind == "usage"
        assert error.retryable is False
        assert not hasattr(error, "details")
        if records is None:
            assert not hasattr(error, "facts")
        else:
            assert error.facts["records"] == records

    def test_lost_events_are_a_defect_with_facts(self, probe):
        error = probe.stop_raised("lost", 0, "", 1, [])
        assert type(error) is probe.DefectError
        assert error.args == ("defect: a question event could not be written",)
        assert error.kind == "defect"
        assert error.facts["records"] == 1
        assert not hasattr(error, "details")

    @pytest.mark.parametrize("records", [None, 6])
    def test_a_public_error_keeps_its_kind_and_text(self, probe, records):
        error = probe.stop_raised("public", 4, "the deadline of 1 s passed before the call answered",
                                  records, [])
        assert type(error) is probe.DeadlineError
        assert error.args == ("the deadline of 1 s passed before the call answered",)
        assert hasattr(error, "facts") == (records is not None)
        assert not hasattr(error, "details")


FAILURES = (["first", "second"], [[None, ("backend", "no answer")], [None, None], []])


@pytest.mark.parametrize("kind,values,expected,dtype", [
    ("b", [], [], "boolean"),
    ("u", [], [], "string"),
    # yes, no, between (the byte 2 is null) and a null row
    ("b", [True, False, 2, None], [True, False, None, None], "boolean"),
    ("+l", [["a", "b"], None, []], [["a", "b"], None, []], "object"),
    ("g", [0.5, None], [0.5, None], "Float64"),
    ("l", [1, -2, 9223372036854775807], [1, -2, 9223372036854775807], "Int64"),
    ("u", ["s", None, ""], ["s", None, ""], "string"),
    ("+s", FAILURES, [{"second": {"failed": {"kind": "backend", "cause": "no answer"}}}, None, None],
     "object"),
])
def test_pandas_pairs(probe, kind, values, expected, dtype):
    items, name = probe.pandas_pair(kind, values)
    assert type(items) is list
    assert items == expected
    assert name == dtype
    for item, want in zip(items, expected):
        assert type(item) is type(want)
    series = pd.Series(items, dtype=name)
    assert str(series.dtype) == {"string": "string", "object": "object"}.get(name, name)
    assert len(series) == len(expected)
    assert series.isna().tolist() == [want is None for want in expected]


def test_a_failure_dict_keeps_kind_before_cause(probe):
    items, _ = probe.pandas_pair("+s", FAILURES)
    assert list(items[0]["second"]["failed"]) == ["kind", "cause"]
    assert list(items[0]) == ["second"]
