"""Importing the module, each case in a fresh interpreter: nothing but
registration runs at import, a re-import gets the same classes, and a
second interpreter of the process is refused."""
import pytest


def test_import_starts_no_thread_and_reads_no_setting(run_python):
    # A malformed setting in the environment must not fail the import: the
    # process engine reads it on its first use only.
    code = """
import os
before = sorted(os.listdir("/proc/self/task"))
import velquorin._velquorin as m
after = sorted(os.listdir("/proc/self/task"))
assert before == after, (before, after)
print(len(m.__all__))
if hasattr(m, "_Engine"):
    try:
        m._Engine._process()
    except m.VelquorinError as e:
        print("refused:", type(e).__name__)
    else:
        print("built")
"""
    import os
    env = dict(os.environ, VELQUORIN_BATCH="not a batch")
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert int(lines[0]) > 0
    if len(lines) > 1:
        assert lines[1] == "refused: UsageError"


def test_a_reimport_gets_the_same_classes(run_python):
    code = """
import importlib, sys
import velquorin._velquorin as first
classes = {n: getattr(first, n) for n in first.__all__ if isinstance(getattr(first, n), type)}
del sys.modules["velquorin._velquorin"]
second = importlib.import_module("velquorin._velquorin")
assert second is not first
assert second.__all__ == first.__all__
for name, cls in classes.items():
    assert getattr(second, name) is cls, name
print(len(classes))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 10


def test_a_second_interpreter_is_refused(run_python):
    code = """
import velquorin._velquorin
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("no sub-interpreters")
    raise SystemExit(0)
interp = interpreters.create()
try:
    interpreters.run_string(interp, "import velquorin._velquorin")
except interpreters.RunFailedError as e:
    print(e)
else:
    print("imported")
interpreters.destroy(interp)
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "no sub-interpreters":
        pytest.skip("this interpreter offers no sub-interpreter API")
    # The sub-interpreter's error arrives as text, naming the class.
    assert "ImportError" in done.stdout
    assert done.stdout.strip().endswith(
        ": velquorin._velquorin runs in one interpreter of a process")
