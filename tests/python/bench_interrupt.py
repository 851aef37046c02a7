"""How soon Ctrl-C ends a waiting call, per blocking entry, run by hand
against the installed wheel (python tests/python/bench_interrupt.py
[TRIALS], 50 trials by default):

Each trial starts the call on the main thread with the fake backend
(tests/fake_backend/server.py) holding the reply; once the request has
reached the backend, and after a random pause of up to 60 ms (so that the
signal falls anywhere within the waiting thread's slice, not at one phase
of it), a helper thread sends SIGINT to the process, as a terminal's Ctrl-C
does, and notes the instant. The figure is the time from that instant to
the exception in the main thread: `Cancelled` for the calls and
`_Stream.__next__`, `KeyboardInterrupt` for `CompletionReceipt.result`
(which waits on the receipt of a call abandoned by its token, while that
call's request is still held). The waiting thread runs the signal check
after each slice it sleeps with the interpreter lock released, so the
figure is about one slice at worst; the bound the calls keep is 50 ms.

p50 and p99 per entry; the load average (/proc/loadavg) is printed beside
every figure."""
import os
import random
import signal
import statistics
import sys
import tempfile
import threading
import time

import polars as pl
import pyarrow as pa

import velquorin._velquorin as vq
from helpers import loadavg, quiet_environment, start_fake_backend

TRIALS = 50
HELD_MS = 1500  # how long the backend holds each reply: well past any figure
JITTER_S = 0.06  # the longest pause before the signal: more than one slice
DECIDE = '{"decide": "Is it red?"}'
CHOOSE = '{"choose": "Which colour?", "options": ["red", "blue"]}'
SET = ('{"version": 1, "questions": {"red": {"decide": "is it red?"}, '
       '"big": {"decide": "is it big?"}}}')


def entries(engine):
    """(name, call) for every blocking entry; each call blocks on a held
    request."""
    decide = vq.Question._from_json(DECIDE)
    choose = vq.Question._from_json(CHOOSE)
    rank = vq.Question._ordering("rank", "Which is red?")
    questions = vq._QuestionSet._from_json(SET)
    recognize = vq._Recognize._build([("PERSON", None)], [], None, None)
    relate = vq._Relate._build([("knows", "*", "*", False)], None)
    frame = pl.DataFrame({"text": ["Ann came late", "Bob was fine"]})
    column = pa.array(["Ann came late", "Bob was fine"])
    return [
        ("ask", lambda: engine.ask("decide", decide, "Ann came late", None, None)),
        ("many", lambda: engine.many("decide", decide, ["a", "b"], None, None, None, None)),
        ("many, column", lambda: engine.many("decide", decide, column, None, None, None, None)),
        ("label_many", lambda: engine.label_many("choose", choose, ["a", "b"], None, None, None,
                                                 None)),
        ("order", lambda: engine.order("rank", rank, ["a", "b"], None, None, None, None)),
        ("annotate", lambda: engine.annotate(questions, ["a", "b"], None, None, None)),
        ("recognize", lambda: engine.recognize(recognize, "Ann came late", None, None)),
        ("relate", lambda: engine.relate(relate, [("Ann", "PERSON"), ("Bob", "PERSON")], None,
                                         None)),
        ("_annotate_frame", lambda: vq._annotate_frame(engine, questions, frame, "text", None,
                                                       None, None)),
        ("_recognize_frame", lambda: vq._recognize_frame(engine, recognize, frame, "text", None,
                                                         None)),
        ("_annotate_column", lambda: vq._annotate_column(engine, questions, column, None, None,
                                                         None)),
        ("_recognize_column", lambda: vq._recognize_column(engine, recognize, column, None,
                                                           None)),
        ("_Stream.__next__", lambda: next(engine._stream("decide", decide, iter(["a"]), None,
                                                         None, None, None))),
    ]


def interrupt_once(backend, sent_at):
    """On a thread of its own: once a request has reached the backend and a
    random pause has passed, sends SIGINT to the process and notes the
    instant."""
    def run():
        while not backend.log()["requests"]:
            time.sleep(0.002)
        time.sleep(random.uniform(0, JITTER_S))
        sent_at.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def call_trial(backend, call):
    backend.reset()
    backend.script([{"delay_ms": HELD_MS, "repeat": 100}])
    sent_at = []
    helper = interrupt_once(backend, sent_at)
    try:
        call()
    except vq.Cancelled:
        seconds = time.perf_counter() - sent_at[0]
    else:
        raise RuntimeError("the held call was not interrupted")
    helper.join(30)
    return seconds


def receipt_trial(backend, engine):
    backend.reset()
    backend.script([{"delay_ms": HELD_MS * 4, "repeat": 100}])
    token = vq.CancelToken()

    def cancel_once_sent():
        while not backend.log()["requests"]:
            time.sleep(0.002)
        token.cancel()

    canceller = threading.Thread(target=cancel_once_sent)
    canceller.start()
    try:
        engine.many("decide", vq.Question._from_json(DECIDE), ["a"], None, None, None, token)
    except vq.Cancelled as cancelled:
        receipt = cancelled.completion
    canceller.join(30)
    sent_at = []
    # The receipt's wait cannot be seen from here: the signal goes a little
    # after result() begins, long before the held reply comes.
    def run():
        time.sleep(0.1 + random.uniform(0, JITTER_S))
        sent_at.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    helper = threading.Thread(target=run, daemon=True)
    helper.start()
    try:
        receipt.result()
    except KeyboardInterrupt:
        seconds = time.perf_counter() - sent_at[0]
    else:
        raise RuntimeError("the receipt's wait was not interrupted")
    helper.join(30)
    return seconds


def report(name, seconds):
    seconds = sorted(seconds)
    p50 = statistics.median(seconds)
    p99 = seconds[min(len(seconds) - 1, int(0.99 * len(seconds)))]
    print(f"  {name:<18} p50 {p50 * 1e3:5.1f} ms  p99 {p99 * 1e3:5.1f} ms  "
          f"max {seconds[-1] * 1e3:5.1f} ms  [load {loadavg()}]", flush=True)


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else TRIALS
    home = tempfile.TemporaryDirectory(prefix="velquorin-bench-home-")
    quiet_environment(home.name)
    print(f"[load {loadavg()}] before; Ctrl-C to the exception, {trials} trials per entry")
    backend = start_fake_backend()
    try:
        # The widest throttle: the requests of abandoned calls stay held for
        # a while and must not keep the next trial's request from starting.
        engine = vq._Engine(base_url=backend.base, cache=False, throttle=32)
        for name, call in entries(engine):
            report(name, [call_trial(backend, call) for _ in range(trials)])
        report("receipt.result", [receipt_trial(backend, engine) for _ in range(trials)])
    finally:
        backend.stop()
    print(f"[load {loadavg()}] after")
    home.cleanup()


if __name__ == "__main__":
    main()
