#!/usr/bin/env python3
"""The main job on a sample: two questions asked of about 300 short product
reviews, every record of a list in one call.

    python examples/main_job.py                       # offline, from the replay
    python examples/main_job.py --base-url URL        # a real backend (key in
                                                      # VELQUORIN_API_KEY), with
                                                      # the default cache
    python examples/main_job.py --base-url URL --record DIR   # record into DIR

With no arguments the engine answers from examples/replay/, a replay folder
recorded once against the project's fake backend (scripts/record-sample), so
the run needs no backend and no key and sends nothing: a replay answers only
the questions it holds, and an engine that only replays never sends one.
The replay answers an engine built for the address and the model it was
recorded with, which examples/sample.json names.
"""
import argparse
import collections
import json
import pathlib
import sys

from velquorin._velquorin import Question, _Engine, _QuestionSet

HERE = pathlib.Path(__file__).resolve().parent
FIRST_ROWS = 10
TEXT_WIDTH = 60


def read_reviews(path):
    """The (id, text) pairs of the reviews file, and the number of rows
    without a text (a null text is no review to ask about)."""
    rows, skipped = [], 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if row["text"] is None:
                skipped += 1
            else:
                rows.append((row["id"], row["text"]))
    return rows, skipped


def make_engine(args):
    if args.base_url is None:
        sample = json.loads((HERE / "sample.json").read_text(encoding="utf-8"))
        where = f"the replay in {HERE / 'replay'} (no backend, no key)"
        return _Engine(replay=str(HERE / "replay"), base_url=sample["base_url"],
                       model=sample["model"]), where
    keywords = {"base_url": args.base_url}
    if args.model is not None:
        keywords["model"] = args.model
    if args.record is not None:
        keywords["record"] = args.record
        where = f"{args.base_url}, recorded into {args.record}"
    else:
        where = f"{args.base_url}, through the default cache"
    return _Engine(**keywords), where


def cut(text, width=TEXT_WIDTH):
    return text if len(text) <= width else text[:width - 1] + "\u2026"


def shown(value):
    """An answer as the table shows it: a decision as yes/no/undecided, a
    label as itself, no label as (none)."""
    if value is True:
        return "yes"
    if value is False:
        return "no"
    if value is None:
        return "(none)"
    return str(value)


def counts(values, order):
    """Counts per answer, in `order` first, then any other answer seen."""
    counted = collections.Counter(shown(v) for v in values)
    names = list(order) + sorted(n for n in counted if n not in order)
    return ", ".join(f"{name} {counted[name]}" for name in names if name in order or counted[name])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", help="ask this backend instead of the replay")
    parser.add_argument("--model", help="the model to ask (with --base-url)")
    parser.add_argument("--record", metavar="DIR",
                        help="record every answer into DIR (with --base-url)")
    args = parser.parse_args(argv)
    if (args.record is not None or args.model is not None) and args.base_url is None:
        parser.error("--record and --model go with --base-url")

    engine, where = make_engine(args)
    complaint = Question._load(str(HERE / "questions" / "complaint.json"))
    topic = Question._load(str(HERE / "questions" / "topic.json"))
    # The set file names both questions; this job asks them one call each.
    questions = _QuestionSet._load(str(HERE / "questions" / "review.json"))

    reviews, skipped = read_reviews(HERE / "reviews.jsonl")
    texts = [text for _, text in reviews]
    print(f"{len(texts)} reviews from examples/reviews.jsonl "
          f"({skipped} rows without a text left out)")
    print(f"questions: {', '.join(questions._names())}")
    print(f"answers from {where}")
    print()

    # One call per question over every record; a failure raises.
    complaints = engine.many("decide_many", complaint, texts, None, None, None, None)
    topics = engine.label_many("choose", topic, texts, None, None, None, None)

    print(f"first {FIRST_ROWS} rows:")
    print(f"  {'id':>4}  {'complaint':<9}  {'topic':<8}  text")
    for (number, text), said, about in list(zip(reviews, complaints.value, topics.value))[:FIRST_ROWS]:
        print(f"  {number:>4}  {shown(said):<9}  {shown(about):<8}  {cut(text)}")
    print()
    print(f"answered: complaint {len(complaints.value)} of {len(texts)}, "
          f"topic {len(topics.value)} of {len(texts)}")
    print(f"complaint: {counts(complaints.value, ['yes', 'no'])}")
    print(f"topic: {counts(topics.value, ['delivery', 'quality', 'price', 'service'])}")
    print()
    print(f"facts of the complaint call: {dict(complaints.facts)}")
    print(f"facts of the topic call: {dict(topics.facts)}")
    print(f"usage: {engine.usage()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
