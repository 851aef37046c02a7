"""A child of fork() and what its parent made: the exit gate of Arrow
imports, streams, completion receipts and tallies. A fork copies the memory
of every thread but keeps only the thread that forked, so a count that
another thread would bring down, or a lock it held, stays as it was in the
child. Each case forks in a fresh interpreter, whose parent waits for its
children with a bound: a child still waiting then is killed and fails the
case."""
import os
import textwrap

import pytest

pytestmark = pytest.mark.timeout(180)

DECIDE = '{"decide": "Is it red?"}'
OTHER_STREAM = "this stream belongs to the process that made it"
OTHER_RECEIPT = "this receipt belongs to the process that made it"

# What every case's interpreter starts with. A healthy child is done within
# a second; one that waits for good never is, so the bound of 30 s only
# keeps a failing case from hanging.
PRELUDE = """
import os, sys, time

def exit_code(pid, limit=30):
    give_up = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= give_up:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.01)

def in_child(body):
    '''Runs body() in a forked child, which prints what body() raised; gives
    the child's exit code (0 when body() returned) or "hung".'''
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException as error:
            print("child:", type(error).__name__, error, flush=True)
        finally:
            os._exit(code)
    return exit_code(pid)

def refused(use, message):
    try:
        use()
    except RuntimeError as error:
        assert str(error) == message, str(error)
    else:
        raise AssertionError("not refused")
"""


def run(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body), timeout=150)


# The AddressSanitizer runtime of g++ 12 takes no lock around a fork: a
# child forked while another thread is inside its allocator waits for good
# on the allocator's lock, which a hundred forks beside busy calls hit.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the preloaded AddressSanitizer allocator is not fork-safe")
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


class TestStreams:
    def test_an_open_stream_is_refused_in_the_child(self, run_python, fake_backend):
        out = run(run_python, f"""
            import velquorin._velquorin as vq

            e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
            question = vq.Question._from_json({DECIDE!r})
            s = e._stream("decide", question, iter(["a", "b", "c"]), 1, None, None, None)
            next(s)

            def child():
                global s
                refused(lambda: next(s), {OTHER_STREAM!r})
                refused(s.close, {OTHER_STREAM!r})
                assert s.facts is None
                del s  # releases nothing of the parent's

            print(in_child(child))
            print(len(list(s)), s.facts["records"])
        """)
        assert (out.returncode, out.stdout, out.stderr) == (0, "0\n2 3\n", "")

    def test_an_ended_stream_reads_as_before(self, run_python, fake_backend):
        out = run(run_python, f"""
            import velquorin._velquorin as vq

            e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
            question = vq.Question._from_json({DECIDE!r})
            s = e._stream("decide", question, iter(["a", "b"]), None, None, None, None)
            assert len(list(s)) == 2

            def child():
                try:
                    next(s)
                except StopIteration:
                    pass
                assert s.close() is None
                assert s.facts["records"] == 2

            print(in_child(child))
        """)
        assert (out.returncode, out.stdout, out.stderr) == (0, "0\n", "")


def test_a_receipt_is_read_in_the_child_only_once_its_call_finished(run_python, fake_backend):
    fake_backend.script([{"delay_ms": 2000}])
    out = run(run_python, f"""
        import json, threading, urllib.request
        import velquorin._velquorin as vq

        def sent():
            with urllib.request.urlopen("http://127.0.0.1:{fake_backend.control_port}/log",
                                        timeout=10) as r:
                return json.loads(r.read())["requests"]

        e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
        question = vq.Question._from_json({DECIDE!r})
        token = vq.CancelToken()

        def cancel_once_sent():
            while not sent():
                time.sleep(0.005)
            token.cancel()

        threading.Thread(target=cancel_once_sent).start()
        try:
            e.many("decide", question, ["a"], None, None, None, token)
        except vq.Cancelled as error:
            receipt = error.completion

        def unfinished():
            assert receipt.done is False
            refused(receipt.result, {OTHER_RECEIPT!r})
            refused(lambda: receipt.result(timeout=0), {OTHER_RECEIPT!r})

        print(in_child(unfinished))
        completion = receipt.result(timeout=60)

        def finished():
            assert receipt.done is True
            again = receipt.result()
            assert (again.outcome, again.kind) == (completion.outcome, completion.kind)

        print(in_child(finished))
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "0\n0\n", "")


# A thread of the probe holds the lock of what the case names while the
# process forks, as a call or stream thread may when the fork lands: the
# child must not need that lock.
HELD = {
    "tally": """
        held = probe.Tally()
        probe.fill_tally(held, 2)
        probe.hold_lock("tally", held)

        def child():
            assert held.facts["requests_sent"] == 2  # the sums at the fork
            probe.fill_tally(held, 1)
            assert held.facts["requests_sent"] == 3

        print(in_child(child))
        probe.release_lock()
        print(held.facts["requests_sent"])
    """,
    "receipt": """
        call, receipt, _ = probe.run("ok")
        probe.hold_lock("receipt")

        def child():
            assert receipt.done is True
            assert receipt.result().outcome == "succeeded"

        print(in_child(child))
        probe.release_lock()
        print(receipt.result().outcome)
    """,
    "stream": """
        e = probe._Engine(base_url=BASE, cache=False)
        s, receipt = probe.stream(e, "decide", probe.Question._from_json(DECIDE),
                                  iter(["a", "b"]), "none")
        next(s)
        probe.hold_lock("stream", s)

        def child():
            global s
            refused(lambda: next(s), OTHER_STREAM)
            refused(s.close, OTHER_STREAM)
            del s

        print(in_child(child))
        probe.release_lock()
        print(len(list(s)))
    """,
}
AFTER = {"tally": "2", "receipt": "succeeded", "stream": "1"}


@pytest.mark.parametrize("what", sorted(HELD))
def test_a_lock_held_across_the_fork_is_not_needed_in_the_child(run_python, fake_backend, home,
                                                                 what):
    out = run(run_python, f"""
        import _velquorin_probe as probe
        BASE = {fake_backend.base!r}
        DECIDE = {DECIDE!r}
        OTHER_STREAM = {OTHER_STREAM!r}
    """ + HELD[what])
    assert (out.returncode, out.stdout, out.stderr) == (0, f"0\n{AFTER[what]}\n", "")
