"""The CancelToken class."""
import threading

import pytest

import velquorin._velquorin as m


def test_cancel_sets_the_flag_for_good():
    token = m.CancelToken()
    assert token.cancelled is False
    assert repr(token) == "CancelToken(cancelled=False)"
    assert token.cancel() is None
    assert token.cancelled is True
    assert repr(token) == "CancelToken(cancelled=True)"
    token.cancel()
    assert token.cancelled is True
    assert repr(token) == "CancelToken(cancelled=True)"


def test_a_cancel_from_another_thread_is_seen():
    token = m.CancelToken()
    thread = threading.Thread(target=token.cancel)
    thread.start()
    thread.join(timeout=30)
    assert token.cancelled is True


def test_tokens_do_not_share_a_flag():
    first, second = m.CancelToken(), m.CancelToken()
    first.cancel()
    assert second.cancelled is False


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"cancelled": True})])
def test_takes_no_argument(args, kwargs):
    with pytest.raises(TypeError):
        m.CancelToken(*args, **kwargs)
