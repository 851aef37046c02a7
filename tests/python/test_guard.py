"""The entry guard, through the test probe's guarded entries."""
import threading

import pytest


def test_a_fault_becomes_a_silent_defect(probe, capfd):
    before = probe.depth()
    with pytest.raises(probe.DefectError) as caught:
        probe.guard_fault()
    error = caught.value
    assert error.args == ("defect: the Python binding panicked",)
    assert error.kind == "defect"
    assert error.retryable is False
    assert not hasattr(error, "facts")
    assert capfd.readouterr().err == ""
    assert probe.depth() == before


def test_a_python_error_of_the_work_passes_unchanged(probe):
    before = probe.depth()
    with pytest.raises(probe.UsageError) as caught:
        probe.guard_usage("a throttle is a whole number from 1 through 32")
    assert type(caught.value) is probe.UsageError
    assert caught.value.args == ("a throttle is a whole number from 1 through 32",)
    assert probe.depth() == before


def test_the_work_runs_raised_and_calls_back_at_depth_zero(probe):
    seen = []
    assert probe.guard_calls(lambda: seen.append(probe.depth())) == (1, 1)
    assert seen == [0]
    assert probe.depth() == 0


def test_an_error_of_a_call_back_passes_and_the_depth_comes_back(probe):
    def fails():
        raise LookupError("from the callback")

    with pytest.raises(LookupError, match="from the callback"):
        probe.guard_calls(fails)
    assert probe.depth() == 0


def test_nested_guards_raise_and_restore_the_depth(probe):
    inner = []
    assert probe.guard_calls(lambda: inner.append(probe.guard_calls(probe.depth))) == (1, 1)
    assert inner == [(1, 1)]
    assert probe.depth() == 0


def test_two_threads_keep_their_own_depths(probe):
    both_inside = threading.Barrier(2, timeout=30)
    results = {}

    def run(name):
        results[name] = (probe.guard_calls(both_inside.wait), probe.depth())

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == {"a": ((1, 1), 0), "b": ((1, 1), 0)}


@pytest.mark.parametrize("what, error, text", [
    ("probe fault", SystemError, "probe fault"),
    ("memory", MemoryError, ""),
])
def test_a_fault_in_an_unguarded_entry_is_the_interpreters_internal_fault(
        probe, capfd, what, error, text):
    # Getters, small constructors and slots run without the guard: their
    # fault is the interpreter's own exception, never a C++ exception that
    # crosses into it, and the thread's depth is left alone.
    before = probe.depth()
    with pytest.raises(error) as caught:
        probe.unguarded_fault(what)
    assert type(caught.value) is error
    assert str(caught.value) == text
    assert probe.depth() == before
    assert capfd.readouterr().err == ""


def test_exit_with_a_daemon_thread_parked_in_an_entry(run_python):
    # At exit CPython ends a daemon thread that takes the interpreter lock
    # back by unwinding it (pthread_exit). The unwind must pass the guard and
    # the entry's trap; a catch-all that swallowed it would abort the process.
    code = """
import threading, time
import _velquorin_probe as probe
threading.Thread(target=probe.park, daemon=True).start()
while probe.parked() == 0:
    time.sleep(0.001)
"""
    for _ in range(3):
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        assert "abort" not in done.stderr.lower() and "terminate" not in done.stderr, done.stderr


@pytest.mark.parametrize("where", ["guard", "trapped", "host"])
def test_a_forced_unwind_passes_every_trap(run_python, where):
    # The unwind carries no exception object: a trap that binds a reference
    # to it stops the sanitizer builds (a null reference), one that swallows
    # it aborts the process. In a fresh interpreter, so that either shows.
    done = run_python(f"import _velquorin_probe as p; print(p.exit_thread_in({where!r}))")
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")


class TestHostOwned:
    def test_drops_its_reference_at_depth_zero(self, probe):
        depths = []

        class Finalised:
            def __del__(self):
                depths.append(probe.depth())

        probe.drop_in_guard(Finalised)
        assert depths == [0]
        assert probe.depth() == 0

    def test_a_drop_on_an_engine_thread_is_refused_in_test_builds(self, run_python):
        done = run_python("import _velquorin_probe as p; p.drop_on_engine_thread(object())")
        assert done.returncode != 0
        assert "check failed: PyGILState_GetThisThreadState() != nullptr" in done.stderr
