"""The module's exception classes and the exceptions the binding makes."""
import pytest

import velquorin._velquorin as m

KINDS = [
    # (class name, kind, kind index, docstring)
    ("UsageError", "usage", 0, "The call or a setting cannot act as given. Nothing was sent."),
    ("BackendError", "backend", 1, "The backend failed or refused the call."),
    ("LocalError", "local", 2, "A local file, folder, or cache failed."),
    ("Cancelled", "cancelled", 3,
     "The call stopped on Ctrl-C or its token. No new request started, and sent requests "
     "finish on their own."),
    ("DeadlineError", "deadline", 4,
     "The call's deadline passed. It says nothing about the backend's health."),
    ("DefectError", "defect", 5, "A fault inside velquorin. Report it."),
]


@pytest.mark.parametrize("name,kind,index,doc", KINDS)
def test_kind_classes(name, kind, index, doc):
    cls = getattr(m, name)
    assert cls.__name__ == name
    assert cls.__module__ == "velquorin._velquorin"
    assert cls.__doc__ == doc
    assert cls.kind == kind
    assert cls.retryable is False
    assert issubclass(cls, m.VelquorinError)
    if name == "Cancelled":
        assert cls.__bases__ == (KeyboardInterrupt, m.VelquorinError)
    else:
        assert cls.__bases__ == (m.VelquorinError,)


def test_velquorin_error_is_the_base_without_a_kind():
    assert m.VelquorinError.__bases__ == (Exception,)
    assert m.VelquorinError.__module__ == "velquorin._velquorin"
    assert m.VelquorinError.__doc__ == (
        "Every velquorin failure. `kind` names it, and `retryable` says whether the same "
        "call may pass later.")
    assert not hasattr(m.VelquorinError, "kind")


def test_cancelled_is_a_keyboard_interrupt_first():
    mro = m.Cancelled.__mro__
    assert mro.index(KeyboardInterrupt) < mro.index(m.VelquorinError)


@pytest.mark.parametrize("handler", [KeyboardInterrupt, m.VelquorinError, Exception])
def test_every_handler_catches_cancelled(probe, handler):
    # The probe carries its own copies of the classes; the wheel's are the
    # same shape, checked above.
    handlers = {KeyboardInterrupt: KeyboardInterrupt, m.VelquorinError: probe.VelquorinError,
                Exception: Exception}
    with pytest.raises(handlers[handler]):
        raise probe.make_error(3, "the call was cancelled", False)


@pytest.mark.parametrize("name,kind,index,doc", KINDS)
def test_made_exception(probe, name, kind, index, doc):
    error = probe.make_error(index, "a message", True)
    assert type(error) is getattr(probe, name)
    assert error.args == ("a message",)
    assert str(error) == "a message"
    assert error.kind == kind
    assert error.retryable is True
    assert type(error).retryable is False
    with pytest.raises(AttributeError):
        error.facts
    assert probe.make_error(index, "", False).retryable is False
