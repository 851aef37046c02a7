"""The Tally class (summing is tested with the calls)."""
import pytest

import velquorin._velquorin as m


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1})])
def test_takes_no_argument(args, kwargs):
    with pytest.raises(TypeError):
        m.Tally(*args, **kwargs)


def test_a_new_tally_has_the_facts_of_no_call():
    tally = m.Tally()
    facts = tally.facts
    assert dict(facts) == {"cache_answers": 0, "records": 0, "requests_sent": 0, "seconds": 0.0}
    assert type(facts["seconds"]) is float
    for absent in ("input_tokens", "output_tokens", "estimated_cost_usd", "model"):
        assert absent not in facts
    with pytest.raises(TypeError):
        facts["records"] = 1
    assert tally.facts == facts
