"""What a call's `details` cost, by hand (not a test), against the installed
wheel and the C++ loopback responder of a build with the benchmarks:

    python tests/python/bench_details.py memory [BUILD_DIR] [--scale S]
    python tests/python/bench_details.py speed [BUILD_DIR]

BUILD_DIR defaults to build/core.

memory: the peak resident size that one call adds, each case in a fresh
interpreter of its own: the resident size just before the call (engine
built, input made, collected), then the kernel's peak mark reset to it
(/proc/self/clear_refs), the call, and the peak mark read with the `Call`
still held. Growth is everything the call made at once, native and Python
(values, facts, the frozen events and what the engine kept); per event is
that growth over the number of question events in `details`. Also shown:
the resident size still held with the `Call` alive. --scale S multiplies
the record counts (the full counts take several GB before the events were
made compact; use 0.2 on a shared machine).

speed: `many` ("decide_many") over 100,000 short records with a shared
context at width 4 next to the engine's own ManyDecide over the same
records (velquorin_bench, a process per run) and `_stream` ("decide") over
the same records with the same context, interleaved, 5 runs each, medians
of the wall time per record and their ratios; then the rate of a second
`many` whose answers all come from the answer folder, next to the same
call with cache=False.

The load average is printed beside every figure: the machine may be shared.
"""
import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from helpers import Responder, loadavg, many_decide, quiet_environment, record_text

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODEL = "zil-1.13.0"
CONTEXT = "Reviews of one phone, one per record."  # as ManyDecide
DECIDE = '{"decide": "Is the customer satisfied?"}'
CHOOSE = ('{"choose": "Which part does the review praise?", '
          '"options": ["battery", "screen", "camera", "price"]}')
SET_QUESTIONS = ["Is the customer satisfied?", "Does the review praise the battery?",
                 "Does the review mention the screen?", "Is the review about a phone?",
                 "Would the customer buy it again?"]
DECIDE_SET = json.dumps({"version": 1, "questions": {
    f"q{i}": {"decide": text} for i, text in enumerate(SET_QUESTIONS)}})
CHOOSE_SET = json.dumps({"version": 1, "questions": {
    f"q{i}": {"choose": text, "options": ["battery", "screen", "camera", "price"]}
    for i, text in enumerate(SET_QUESTIONS)}})
SPEED_RECORDS = 100_000
RUNS = 5
WIDTH = 4

# (name, what is asked, records, events per record)
MEMORY_CASES = [
    ("many-generator", "many over a generator, decide", 1_000_000, 1),
    ("many-generator-context", "many over a generator, decide, shared context", 1_000_000, 1),
    ("annotate-frame-decide", "_annotate_frame, 5 decide members", 200_000, 5),
    ("label-many-choose", "label_many over a generator, choose of 4, shared context",
     1_000_000, 1),
    ("annotate-frame-choose", "_annotate_frame, 5 choose members of 4", 200_000, 5),
]


def status_kb(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def memory_child(case, records, base):
    """Runs one memory case in this (fresh) interpreter; prints a JSON line."""
    import velquorin._velquorin as vq

    engine = vq._Engine(base_url=base, model=MODEL, cache=False, throttle=WIDTH)
    texts = (record_text(i) for i in range(records))
    if case == "many-generator":
        run = lambda: engine.many("decide_many", vq.Question._from_json(DECIDE), texts, None,
                                  None, None, None)
    elif case == "many-generator-context":
        run = lambda: engine.many("decide_many", vq.Question._from_json(DECIDE), texts, None,
                                  CONTEXT, None, None)
    elif case == "label-many-choose":
        run = lambda: engine.label_many("choose", vq.Question._from_json(CHOOSE), texts, None,
                                        CONTEXT, None, None)
    elif case in ("annotate-frame-decide", "annotate-frame-choose"):
        import polars as pl

        frame = pl.DataFrame({"text": list(texts)})
        questions = vq._QuestionSet._from_json(
            DECIDE_SET if case == "annotate-frame-decide" else CHOOSE_SET)
        run = lambda: vq._annotate_frame(engine, questions, frame, "text", None, None, None)
    else:
        raise SystemExit(f"unknown case {case}")
    gc.collect()
    before = status_kb("VmRSS")
    # The peak mark starts again from the resident size now.
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    start = time.monotonic()
    call = run()
    seconds = time.monotonic() - start
    peak = status_kb("VmHWM")
    held = status_kb("VmRSS")
    events = len(call.details)
    print(json.dumps({"before_kb": before, "peak_kb": peak, "held_kb": held, "events": events,
                      "seconds": seconds}), flush=True)


def memory(build, scale):
    responder = Responder(build)
    print(f"== peak resident growth of one call, each in a fresh interpreter "
          f"(scale {scale}) [load {loadavg()}]")
    print(f"{'case':<60} {'records':>9} {'events':>9} {'peak growth':>12} {'per event':>10} "
          f"{'held':>10}  load")
    try:
        for case, what, records, _ in MEMORY_CASES:
            n = max(1, int(records * scale))
            out = subprocess.run(
                [sys.executable, __file__, "memory-child", case, str(n), responder.base],
                capture_output=True, text=True, timeout=3600, env=os.environ)
            if out.returncode != 0:
                print(f"{what}: failed\n{out.stderr}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            growth = (r["peak_kb"] - r["before_kb"]) * 1024
            held = (r["held_kb"] - r["before_kb"]) * 1024
            per = growth / max(1, r["events"])
            print(f"{what:<60} {n:>9,} {r['events']:>9,} {growth / 2**20:>9,.0f} MB "
                  f"{per / 1024:>7.2f} KB {held / 2**20:>7,.0f} MB  [load {loadavg()}]", flush=True)
    finally:
        responder.stop()


def engine_run(build):
    """One run of the engine's own ManyDecide: wall time per record in us."""
    return many_decide(build)["real_time"] * 1e3 / SPEED_RECORDS


def timed(body):
    start = time.monotonic()
    body()
    return (time.monotonic() - start) * 1e6 / SPEED_RECORDS


def speed(build):
    import velquorin._velquorin as vq

    responder = Responder(build)
    try:
        question = vq.Question._from_json(DECIDE)
        records = [record_text(i) for i in range(SPEED_RECORDS)]
        engine = vq._Engine(base_url=responder.base, model=MODEL, cache=False, throttle=WIDTH)

        def many():
            call = engine.many("decide_many", question, records, None, CONTEXT, None, None)
            if len(call.value) != SPEED_RECORDS or len(call.details) != SPEED_RECORDS:
                raise RuntimeError("many did not answer every record")

        def stream():
            n = sum(1 for _ in engine._stream("decide", question, iter(records), None, CONTEXT,
                                              None, None))
            if n != SPEED_RECORDS:
                raise RuntimeError("the stream did not answer every record")

        print(f"== many over {SPEED_RECORDS:,} records, width {WIDTH}, shared context, beside "
              f"the engine's ManyDecide and _stream ({RUNS} runs each, interleaved; us per "
              f"record, wall)")
        many()  # warm: connections, imports
        engine_times, many_times, stream_times = [], [], []
        for run in range(RUNS):
            engine_times.append(engine_run(build))
            many_times.append(timed(many))
            stream_times.append(timed(stream))
            print(f"run {run + 1}: ManyDecide {engine_times[-1]:.2f}, many {many_times[-1]:.2f}, "
                  f"_stream {stream_times[-1]:.2f} [load {loadavg()}]", flush=True)
        e, m, s = (statistics.median(x) for x in (engine_times, many_times, stream_times))
        print(f"medians: ManyDecide {e:.2f}, many {m:.2f}, _stream {s:.2f} us/record [load {loadavg()}]")
        print(f"  many / ManyDecide = {m / e:.2f}x (aim 1.5x); many / _stream = {m / s:.2f}x "
              f"(aim 1.2x) [load {loadavg()}]")

        with tempfile.TemporaryDirectory(prefix="velquorin-bench-cache-") as folder:
            cached = vq._Engine(base_url=responder.base, model=MODEL, cache=folder,
                                throttle=WIDTH)
            fill = timed(lambda: cached.many("decide_many", question, records, None, CONTEXT,
                                             None, None))
            second, plain = [], []
            for _ in range(RUNS):
                second.append(timed(lambda: cached.many("decide_many", question, records, None,
                                                        CONTEXT, None, None)))
                plain.append(timed(many))
            c, p = statistics.median(second), statistics.median(plain)
            print(f"== the same many from a filled answer folder (filled in {fill:.2f} us/record)")
            print(f"  cached second run {1e6 / c:,.0f} records/s, cache=False {1e6 / p:,.0f} "
                  f"records/s, cached / uncached rate = {p / c:.2f}x [load {loadavg()}]")
    finally:
        responder.stop()


def main():
    args = sys.argv[1:]
    if args[:1] == ["memory-child"]:
        memory_child(args[1], int(args[2]), args[3])
        return
    if not args or args[0] not in ("memory", "speed"):
        sys.exit(__doc__)
    scale = 1.0
    if "--scale" in args:
        at = args.index("--scale")
        scale = float(args[at + 1])
        del args[at:at + 2]
    build = pathlib.Path(args[1] if len(args) > 1 else ROOT / "build" / "core").resolve()
    home = tempfile.TemporaryDirectory(prefix="velquorin-bench-home-")
    quiet_environment(home.name)
    print(f"[load {loadavg()}] before")
    if args[0] == "memory":
        memory(build, scale)
    else:
        speed(build)
    print(f"[load {loadavg()}] after")
    home.cleanup()


if __name__ == "__main__":
    main()
