"""Figures for the blocking calls of `_Engine`, run by hand against the
installed wheel and a build with the benchmarks
(python tests/python/bench_calls.py [BUILD_DIR], BUILD_DIR defaulting to
build/core):

1. `many` ("decide_many") over 100,000 short records with a shared context
   at the default width of 4, posting to the C++ loopback responder
   (core-library/bench/responder), next to the engine's own run of the same
   records (velquorin_bench's ManyDecide, one process per run) in the same
   loop. Per record: the wall time from the Python call to the returned
   `Call`; the call thread "velquorin-call" (its lifetime from the call,
   and its CPU time, read from /proc by a sampling process of its own so
   that sampling takes no CPU or interpreter lock from the process under
   test); the call's own "seconds" fact (the record stream, start to end);
   the Python thread's CPU time over the call (the wait slices, then the
   values and the frozen `details`) and its wall time after the call thread
   ended; the whole process's CPU time.
2. Questions answered per second against one question per request: a
   Python pool of the same width posting with `http.client` to the same
   responder, next to `many` with a shared context, `annotate` with a
   5-member question set, and `many` without a context (one record, one
   request, by design).
3. Token-cancel latency over 100 trials: from `CancelToken.cancel()` on
   another thread to the raised `Cancelled`, with the fake backend
   (tests/fake_backend/server.py) holding each reply.

Medians of several runs; the load average (/proc/loadavg) is printed beside
every figure."""
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import velquorin._velquorin as vq
from helpers import (Responder, first_line, loadavg, many_decide, quiet_environment, record_text,
                     start_fake_backend)

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORDS = 100_000
RUNS = 5
POOL_RECORDS = 20_000  # a rate: the pool is slower than the engine by far
SET_RECORDS = 10_000
CANCEL_TRIALS = 100
WIDTH = 4  # the engine's default width
MODEL = "zil-1.13.0"
CONTEXT = "Reviews of one phone, one per record."  # as ManyDecide
DECIDE = '{"decide": "Is the customer satisfied?"}'
SET_QUESTIONS = ["Is the customer satisfied?", "Does the review praise the battery?",
                 "Does the review mention the screen?", "Is the review about a phone?",
                 "Would the customer buy it again?"]
SET = json.dumps({"version": 1, "questions": {
    f"q{i}": {"decide": text} for i, text in enumerate(SET_QUESTIONS)}})
SAMPLE_SECONDS = 0.002

# Runs in a process of its own: follows the threads named "velquorin-call"
# of process argv[1] that start after it does until a line arrives on
# stdin, then prints, per thread id, when it was first and last seen
# (CLOCK_MONOTONIC, as time.monotonic) and its last CPU time in nanoseconds
# (schedstat). A thread names itself from inside its body, so a thread's
# name is read again until it matches; threads that a call thread starts
# inherit its name, and threads that outlive a call are already there when
# the next one starts.
SAMPLER = r"""
import json, os, select, sys, time
tasks = f"/proc/{sys.argv[1]}/task"
before = set(os.listdir(tasks))
seen = {}
print("ready", flush=True)
while not select.select([sys.stdin], [], [], float(sys.argv[2]))[0]:
    for tid in os.listdir(tasks):
        if tid in before:
            continue
        try:
            if tid not in seen:
                with open(f"{tasks}/{tid}/comm") as f:
                    if f.read().strip() != "velquorin-call":
                        continue
            with open(f"{tasks}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except (OSError, ValueError):
            continue
        now = time.monotonic()
        entry = seen.setdefault(tid, [now, now, ns])
        entry[1:] = [now, ns]
print(json.dumps(seen), flush=True)
"""


class CallThreadSampler:
    """Follows this process's call thread from a sampling process: of the
    threads named "velquorin-call" that start inside the block, the call
    thread is the first (the lowest id: it starts the others)."""

    def __enter__(self):
        self.process = subprocess.Popen(
            [sys.executable, "-c", SAMPLER, str(os.getpid()), str(SAMPLE_SECONDS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if first_line(self.process).strip() != "ready":
            raise RuntimeError("the sampler did not start")
        return self

    def __exit__(self, *exc):
        threads = json.loads(self.process.communicate("stop\n", timeout=30)[0])
        self.call_thread = threads[min(threads, key=int)] if threads else None
        return False


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def engine_run(build):
    """One run of the engine's own ManyDecide: real time and CPU time per
    record in microseconds."""
    run = many_decide(build)
    return {"wall": run["real_time"] * 1e3 / RECORDS, "cpu": run["cpu_us_per_record"]}


def python_many(engine, question, records, context):
    """One `many` call, timed from this thread and from the sampler."""
    with CallThreadSampler() as sampler:
        cpu, mine, start = time.process_time(), time.thread_time(), time.monotonic()
        call = engine.many("decide_many", question, records, None, context, None, None)
        end = time.monotonic()
        mine, cpu = time.thread_time() - mine, time.process_time() - cpu
    if len(call.value) != len(records) or not all(v is True for v in call.value):
        raise RuntimeError("the call did not answer every record")
    if len(call.details) != len(records):
        raise RuntimeError(f"{len(call.details)} frozen events for {len(records)} records")
    if sampler.call_thread is None:
        raise RuntimeError("no call thread was seen")
    first_seen, last_seen, ns = sampler.call_thread
    per = 1e6 / len(records)
    return {"wall": (end - start) * per, "call_wall": (last_seen - start) * per,
            "call_cpu": ns / 1e3 / len(records), "stream": call.facts["seconds"] * per,
            "python_cpu": mine * per,
            "after_call": (end - last_seen) * per, "process_cpu": cpu * per,
            "rate": len(records) / (end - start), "load": f"load {loadavg()}"}


def throughput(build, engine, responder):
    question = vq.Question._from_json(DECIDE)
    records = [record_text(i) for i in range(RECORDS)]
    print(f"== 1. many over {RECORDS:,} records, width {WIDTH}, shared context "
          f"({RUNS} runs each, interleaved; us per record)")
    mine, theirs = [], []
    python_many(engine, question, records[:1000], CONTEXT)  # warm: connections, imports
    for run in range(RUNS):
        e = engine_run(build)
        e["load"] = f"load {loadavg()}"
        theirs.append(e)
        p = python_many(engine, question, records, CONTEXT)
        mine.append(p)
        print(f"run {run + 1}: engine ManyDecide wall {e['wall']:.2f} cpu {e['cpu']:.2f} [{e['load']}]"
              f" | python wall {p['wall']:.2f}, call thread alive {p['call_wall']:.2f} "
              f"cpu {p['call_cpu']:.2f}, stream {p['stream']:.2f}, "
              f"python thread cpu {p['python_cpu']:.2f} "
              f"after the call thread {p['after_call']:.2f}, process cpu {p['process_cpu']:.2f} "
              f"[{p['load']}]")
    ew, ec = median(theirs, "wall"), median(theirs, "cpu")
    print(f"medians [load {loadavg()}]:")
    print(f"  engine ManyDecide: wall {ew:.2f} us/record, process cpu {ec:.2f} us/record")
    print(f"  python many: wall {median(mine, 'wall'):.2f} us/record "
          f"({median(mine, 'wall') / ew:.2f}x the engine's wall; aim 1.5x)")
    print(f"  call thread: alive {median(mine, 'call_wall'):.2f} us/record "
          f"({median(mine, 'call_wall') / ew:.2f}x the engine's wall; aim 1.2x), "
          f"cpu {median(mine, 'call_cpu'):.2f} us/record; the stream inside it "
          f"{median(mine, 'stream'):.2f} us/record")
    print(f"  python thread: cpu {median(mine, 'python_cpu'):.2f} us/record, "
          f"wall after the call thread ended {median(mine, 'after_call'):.2f} us/record")
    print(f"  process cpu {median(mine, 'process_cpu'):.2f} us/record "
          f"({median(mine, 'process_cpu') / ec:.2f}x the engine's)")
    return median(mine, "rate")


def pool_rate(port, texts, questions):
    """Questions answered per second by WIDTH Python threads, each posting one
    question per request over its own kept-alive connection."""
    bodies = [json.dumps({"state": text, "model": MODEL, "questions": {
        "q0": {"type": "noul", "instructions": q}}}).encode() for text in texts for q in questions]
    headers = {"content-type": "application/json", "authorization": "Bearer bench-key"}
    answered = [0] * WIDTH

    def post(slot):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for body in bodies[slot::WIDTH]:
            connection.request("POST", "/answers/vantoline", body, headers)
            reply = connection.getresponse()
            data = reply.read()
            if reply.status != 200:
                raise RuntimeError(f"status {reply.status}")
            answered[slot] += len(json.loads(data)["answers"])
        connection.close()

    threads = [threading.Thread(target=post, args=(slot,)) for slot in range(WIDTH)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    if sum(answered) != len(bodies):
        raise RuntimeError("the pool did not answer every question")
    return len(bodies) / seconds


def timed_rate(count, body):
    start = time.monotonic()
    body()
    return count / (time.monotonic() - start)


def against_requests(engine, responder, context_rate):
    print(f"== 2. questions answered per second against one question per request "
          f"(a pool of {WIDTH} threads with http.client; medians of {RUNS} runs)")
    question = vq.Question._from_json(DECIDE)
    questions = vq._QuestionSet._from_json(SET)
    texts = [record_text(i) for i in range(POOL_RECORDS)]
    set_texts = texts[:SET_RECORDS]

    def annotate():
        call = engine.annotate(questions, set_texts, None, None, None)
        assert len(call.value) == SET_RECORDS and all(len(v) == 5 for v in call.value)

    def plain():
        call = engine.many("decide_many", question, texts, None, None, None, None)
        assert len(call.value) == POOL_RECORDS

    one, five, set_rate, plain_rate = [], [], [], []
    for _ in range(RUNS):
        one.append(pool_rate(responder.port, texts, SET_QUESTIONS[:1]))
        five.append(pool_rate(responder.port, set_texts, SET_QUESTIONS))
        set_rate.append(timed_rate(SET_RECORDS * 5, annotate))
        plain_rate.append(timed_rate(POOL_RECORDS, plain))
    one, five = statistics.median(one), statistics.median(five)
    set_rate, plain_rate = statistics.median(set_rate), statistics.median(plain_rate)
    print(f"  pool, one question per request: {one:,.0f} questions/s [load {loadavg()}]")
    print(f"  many with a shared context: {context_rate:,.0f} questions/s, "
          f"{context_rate / one:.1f}x (aim 10x) [load {loadavg()}]")
    print(f"  pool over the 5 questions: {five:,.0f} questions/s; annotate with the 5-member "
          f"set: {set_rate:,.0f} questions/s, {set_rate / five:.1f}x (aim 10x) [load {loadavg()}]")
    print(f"  many without a context (one request per record): {plain_rate:,.0f} questions/s, "
          f"{plain_rate / one:.2f}x [load {loadavg()}]")


def cancel_latency():
    print(f"== 3. token-cancel latency over {CANCEL_TRIALS} trials, the fake backend holding "
          "each reply")
    backend = start_fake_backend()
    try:
        engine = vq._Engine(base_url=backend.base, cache=False)
        question = vq.Question._from_json(DECIDE)
        latencies = []
        for trial in range(CANCEL_TRIALS):
            backend.reset()
            backend.script([{"delay_ms": 5000}])
            token = vq.CancelToken()
            cancelled_at = []

            def cancel_once_sent():
                while not backend.log()["requests"]:
                    time.sleep(0.005)
                cancelled_at.append(time.perf_counter())
                token.cancel()

            canceller = threading.Thread(target=cancel_once_sent)
            canceller.start()
            try:
                engine.many("decide_many", question, [f"trial {trial}"], None, None, None, token)
            except vq.Cancelled:
                latencies.append(time.perf_counter() - cancelled_at[0])
            else:
                raise RuntimeError("the held call was not cancelled")
            finally:
                canceller.join(30)
        latencies.sort()
        p50 = statistics.median(latencies)
        p99 = latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]
        print(f"  p50 {p50 * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms (aim p99 <= 50 ms), "
              f"max {latencies[-1] * 1e3:.1f} ms [load {loadavg()}]")
    finally:
        backend.stop()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "core").resolve()
    home = tempfile.TemporaryDirectory(prefix="velquorin-bench-home-")
    quiet_environment(home.name)
    print(f"[load {loadavg()}] before")
    responder = Responder(build)
    try:
        engine = vq._Engine(base_url=f"http://127.0.0.1:{responder.port}/answers", model=MODEL,
                            cache=False)
        context_rate = throughput(build, engine, responder)
        against_requests(engine, responder, context_rate)
    finally:
        responder.stop()
    cancel_latency()
    print(f"[load {loadavg()}] after")
    home.cleanup()


if __name__ == "__main__":
    main()
