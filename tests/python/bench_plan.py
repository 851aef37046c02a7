"""Figures for _Engine.plan, run by hand against the installed wheel
(python tests/python/bench_plan.py [records]):

- the time plan takes for 100,000 short records of a decide question, on
  the calling thread with the interpreter lock held (plan keeps it for its
  whole run): with the engine's own batch (one record a request), and with
  batch 16 and batch "max" over a shared context (records share a request
  only when they share its context);
- for scale, in the same run: reading the same records into a list of
  encoded texts (str.encode per record), the least any plan must do.

Each case runs in one process beside its floor, with a HOME of its own and
no VELQUORIN_* variable, so the configuration of the machine plays no part.
Medians of 5 runs; the load average is printed beside the figures."""
import os
import sys
import tempfile

from helpers import loadavg, median_seconds

RUNS = 5


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    for name in [n for n in os.environ if n.startswith("VELQUORIN_")]:
        del os.environ[name]
    os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-plan-")
    import velquorin._velquorin as vq

    records = [f"record {i}: the customer asked about order {i * 7919 % 100_003}"
               for i in range(count)]
    engine = vq._Engine(base_url="http://127.0.0.1:9/v1", cache=False)
    question = vq.Question._from_json('{"decide": "Does the customer ask about an order?"}')
    print(f"load average before: {loadavg()}")
    floor = median_seconds(lambda: [r.encode() for r in records], RUNS)
    print(f"floor, str.encode of {count:,} records: {floor * 1e3:.1f} ms")
    shared = "Notes from the support queue of a shop."
    for label, batch, context in (("engine batch", None, None), ("batch 16, shared context", 16, shared),
                                  ('batch "max", shared context', "max", shared)):
        plan = engine.plan(question, records, batch, context)
        took = median_seconds(lambda: engine.plan(question, records, batch, context), RUNS)
        print(f"plan, {label}: {took * 1e3:.1f} ms for {plan['records']:,} records in "
              f"{plan['requests']:,} requests of {plan['estimated_bytes']:,} bytes "
              f"({took / count * 1e6:.2f} us a record, {took / floor:.1f}x the floor)")
    print(f"load average after: {loadavg()}")


if __name__ == "__main__":
    main()
