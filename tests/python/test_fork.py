"""A child of fork() and what its parent made: the exit gate of Arrow
imports. A fork copies the memory
of every thread but keeps only the thread that forked, so a count that
another thread would bring down, or a lock it held, stays as it was in the
child. Each case forks in a fresh interpreter, whose parent waits for its
children with a bound: a child still waiting then is killed and fails the
case."""
import textwrap

import pytest

pytestmark = pytest.mark.timeout(180)

DECIDE = '{"decide": "Is it red?"}'

PRELUDE = """
import os, sys, time
"""


def run(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body), timeout=150)


def test_children_forked_during_column_calls_all_exit(run_python, fake_backend):
    # A column call's import is released on the call thread, which spends
    # most of the release waiting for the interpreter lock; each fork takes
    # that lock, so many forks land while a release is counted in flight.
    # Each child ends with sys.exit(0), so its atexit hooks run the exit
    # gate, which must not wait for the parent's release.
    out = run(run_python, f"""
        import threading
        import pyarrow as pa
        import velquorin._velquorin as vq

        e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
        question = vq.Question._from_json({DECIDE!r})
        column = pa.array(["a", "b", None])
        stop = threading.Event()
        first = threading.Event()

        def call_on():
            while not stop.is_set():
                e.many("decide", question, column, None, None, None, None)
                first.set()

        caller = threading.Thread(target=call_on)
        caller.start()
        first.wait(60)
        children = []
        for _ in range(100):
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            children.append(pid)
        stop.set()
        caller.join()
        codes, give_up = dict(), time.monotonic() + 60
        while len(codes) < len(children) and time.monotonic() < give_up:
            for pid in children:
                if pid not in codes:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        codes[pid] = os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        for pid in set(children) - set(codes):
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        print(len(children) - len(codes), "hung;", "exit codes", sorted(set(codes.values())))
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "0 hung; exit codes [0]\n", "")
