"""Stream figures, by hand (not a test):

    PYTHONPATH=build/core/probe python tests/python/bench_stream.py [build/core]

1. A "decide" stream over 100,000 short records at width 4 against the C++
   loopback responder, next to `many` over the same records in the same
   run, alternating, 3 rounds; medians of the wall time and their ratio.
2. Ctrl-C latency of a waiting `__next__`: a stream whose one request is
   never answered (a loopback listener that reads and keeps silent); the
   process signals itself once the request is in, and the time until
   `Cancelled` reaches the caller is taken, 100 trials, p50 and p99.

The load average is printed beside each figure: the machine may be shared.
"""
import os
import signal
import socket
import statistics
import sys
import threading
import time

import velquorin._velquorin as vq
from helpers import Responder, loadavg

RECORDS = 100_000
ROUNDS = 3
TRIALS = 100
QUESTION = '{"decide": "Is the customer satisfied?"}'


def throughput(build):
    responder = Responder(build)
    try:
        e = vq._Engine(base_url=responder.base, cache=False, throttle=4)
        q = vq.Question._from_json(QUESTION)
        records = [f"review {i}: the battery lasts two days and the screen is sharp"
                   for i in range(RECORDS)]
        many_times, stream_times = [], []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            call = e.many("decide", q, records, None, None, None, None)
            many_times.append(time.perf_counter() - start)
            assert len(call.value) == RECORDS
            start = time.perf_counter()
            n = 0
            for _ in e._stream("decide", q, iter(records), None, None, None, None):
                n += 1
            stream_times.append(time.perf_counter() - start)
            assert n == RECORDS
        m, s = statistics.median(many_times), statistics.median(stream_times)
        print(f"many   {m:.3f} s  ({RECORDS / m:,.0f} records/s)   load {loadavg()}")
        print(f"stream {s:.3f} s  ({RECORDS / s:,.0f} records/s)   load {loadavg()}")
        print(f"stream / many = {s / m:.2f}x   load {loadavg()}")
    finally:
        responder.stop()


def latency():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)
    port = listener.getsockname()[1]
    arrived = threading.Semaphore(0)
    held = []

    def accept():
        while True:
            connection, _ = listener.accept()
            held.append(connection)

            def read(c=connection):
                seen = False
                while True:
                    try:
                        data = c.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    if not seen and b"\r\n\r\n" in data:
                        seen = True
                        arrived.release()

            threading.Thread(target=read, daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    e = vq._Engine(base_url=f"http://127.0.0.1:{port}/v1", cache=False, timeout=5, max_retries=0)
    q = vq.Question._from_json(QUESTION)
    signalled_at = []

    def signal_on_arrival():
        arrived.acquire()
        signalled_at.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    waits = []
    for _ in range(TRIALS):
        s = e._stream("decide", q, iter(["a record"]), None, None, None, None)
        signaller = threading.Thread(target=signal_on_arrival)
        signaller.start()
        try:
            next(s)
            raise AssertionError("the stream answered")
        except vq.Cancelled:
            waits.append(time.perf_counter() - signalled_at[-1])
        signaller.join()
        del s
    waits.sort()
    p50 = waits[len(waits) // 2] * 1000
    p99 = waits[int(len(waits) * 0.99) - 1] * 1000
    print(f"Ctrl-C latency of a waiting __next__: p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
          f"max {waits[-1] * 1000:.1f} ms over {TRIALS}   load {loadavg()}")


if __name__ == "__main__":
    build = sys.argv[1] if len(sys.argv) > 1 else "build/core"
    throughput(build)
    latency()
