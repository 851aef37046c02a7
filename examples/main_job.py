#!/usr/bin/env python3
"""The main job on a sample: two questions asked of about 300 short product
reviews in a Polars frame, the whole frame in one call.

    python examples/main_job.py                       # offline, from the replay
    python examples/main_job.py --base-url URL        # a real backend (key in
                                                      # VELQUORIN_API_KEY), with
                                                      # the default cache
    python examples/main_job.py --base-url URL --record DIR   # record into DIR

The frame (examples/reviews.jsonl) gets one new column per question of the
set and a column "failed"; rows without a text are never asked. The
complaint question is then asked once more over the text column alone, and
the two calls' complaint counts agree.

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

import polars as pl

from velquorin._velquorin import Question, _Engine, _QuestionSet, _annotate_frame

HERE = pathlib.Path(__file__).resolve().parent
FIRST_ROWS = 10
TEXT_WIDTH = 60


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


def failures(marker):
    """The questions a row's failure marker names, or "-"."""
    if marker is None:
        return "-"
    return ",".join(name for name, failed in marker.items() if failed is not None)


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
    questions = _QuestionSet._load(str(HERE / "questions" / "review.json"))
    complaint = Question._load(str(HERE / "questions" / "complaint.json"))

    frame = pl.read_ndjson(HERE / "reviews.jsonl")
    present = frame["text"].len() - frame["text"].null_count()
    print(f"{present} reviews from examples/reviews.jsonl "
          f"({frame['text'].null_count()} rows without a text, never asked)")
    print(f"questions: {', '.join(questions._names())}")
    print(f"answers from {where}")
    print()

    # The whole frame in one call: its columns, then one per question, then
    # "failed". A failure of the call raises; a failed answer marks its row.
    annotated = _annotate_frame(engine, questions, frame, "text", None, None, None)
    answers = pl.DataFrame(annotated.value)
    # The complaint question once more, over the text column alone: a
    # Boolean column named "decide", null where the text is.
    asked = engine.ask("decide", complaint, frame["text"], None, None)
    decided = pl.Series(asked.value)

    print(f"first {FIRST_ROWS} rows:")
    print(f"  {'id':>4}  {'complaint':<9}  {'topic':<8}  {'failed':<6}  text")
    for row in answers.head(FIRST_ROWS).iter_rows(named=True):
        text = "(no text)" if row["text"] is None else cut(row["text"])
        print(f"  {row['id']:>4}  {shown(row['complaint']):<9}  {shown(row['topic']):<8}  "
              f"{failures(row['failed']):<6}  {text}")
    print()
    asked_rows = answers.filter(pl.col("text").is_not_null())
    print(f"answered: complaint {asked_rows['complaint'].count()} of {present}, "
          f"topic {asked_rows['topic'].count()} of {present}")
    print(f"complaint: {counts(asked_rows['complaint'].to_list(), ['yes', 'no'])}")
    print(f"topic: {counts(asked_rows['topic'].to_list(), ['delivery', 'quality', 'price', 'service'])}")
    from_frame = answers["complaint"].sum()
    from_column = decided.sum()
    print(f"complaints: {from_frame} from the frame, {from_column} from the column "
          f"({'they agree' if from_frame == from_column else 'they differ'})")
    print()
    print(f"facts of the annotate call: {dict(annotated.facts)}")
    print(f"facts of the complaint call: {dict(asked.facts)}")
    print(f"usage: {engine.usage()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
