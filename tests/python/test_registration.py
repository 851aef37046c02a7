"""The module's namespace: what the execution step registers, in order, and
the rules every class keeps."""
import velquorin._velquorin as m

REGISTERED = [
    "VelquorinError", "UsageError", "BackendError", "LocalError", "Cancelled",
    "DeadlineError", "DefectError", "_Arrow", "_exit_gate",
]


def test_all_lists_the_registered_names_in_order():
    assert m.__all__ == REGISTERED
    for name in REGISTERED:
        assert getattr(m, name).__name__ == name


def test_module_has_an_empty_docstring():
    assert m.__doc__ == ""
