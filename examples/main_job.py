#!/usr/bin/env python3
"""The main job on a sample: two questions asked of about 300 short product
reviews in a Polars frame, the whole frame in one call.

    python examples/main_job.py                       # offline, from the replay
    python examples/main_job.py --base-url URL        # a real backend (key in
                                                      # VELQUORIN_API_KEY), with
                                                      # the default cache
    python examples/main_job.py --base-url URL --record DIR   # record into DIR

The frame (examples/reviews.jsonl) gets one new column per question of the
set (examples/questions/review.json: "complaint", a yes/no decision, and
"topic", a choice among four labels) and a column "failed"; rows without a
text are never asked. The job prints each question once, the first rows
with each answer and the probability the backend gave it, the counts per
answer, and each call's facts. The complaint question is then asked once
more over the text column alone, and the two calls' complaint counts agree.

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

HERE = pathlib.Path(__file__).resolve().parent
FIRST_ROWS = 10
TEXT_WIDTH = 50


def make_engine(args):
    from velquorin._velquorin import _Engine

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


def described(name, question):
    """One line for a question of the set file: its name, verb, text and
    options."""
    verb = next(v for v in ("decide", "choose", "tag", "score") if v in question)
    options = question.get("options")
    listed = f" [{', '.join(options)}]" if options else ""
    return f"  {name} ({verb}): {question[verb]}{listed}"


def probability_of(event):
    """The probability the backend gave the answer an event shows: for a
    decision the event holds the probability of yes, for a choice one
    (label, probability) pair per option."""
    answer, probabilities = event["answer"], event["probabilities"]
    if isinstance(probabilities, float):
        if answer is None:
            return None
        return probabilities if answer else 1.0 - probabilities
    return dict(probabilities).get(answer)


def with_probability(value, probability, width):
    text = shown(value) if probability is None else f"{shown(value)} {probability:.2f}"
    return f"{text:<{width}}"


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base-url", help="ask this backend instead of the replay")
    parser.add_argument("--model", help="the model to ask (with --base-url)")
    parser.add_argument("--record", metavar="DIR",
                        help="record every answer into DIR (with --base-url)")
    args = parser.parse_args(argv)
    if (args.record is not None or args.model is not None) and args.base_url is None:
        parser.error("--record and --model go with --base-url")

    # Imported once the arguments are read, so that --help needs neither.
    import polars as pl

    from velquorin._velquorin import Question, _QuestionSet, _annotate_frame

    engine, where = make_engine(args)
    set_file = HERE / "questions" / "review.json"
    questions = _QuestionSet._load(str(set_file))
    complaint = Question._load(str(HERE / "questions" / "complaint.json"))

    frame = pl.read_ndjson(HERE / "reviews.jsonl")
    present = frame["text"].len() - frame["text"].null_count()
    print(f"{present} reviews from examples/reviews.jsonl "
          f"({frame['text'].null_count()} rows without a text, never asked)")
    print(f"questions: {', '.join(questions._names())}")
    listed = json.loads(set_file.read_text(encoding="utf-8"))["questions"]
    for name in questions._names():
        print(described(name, listed[name]))
    print(f"answers from {where}")
    print()

    # The whole frame in one call: its columns, then one per question, then
    # "failed". A failure of the call raises; a failed answer marks its row.
    annotated = _annotate_frame(engine, questions, frame, "text", None, None, None)
    answers = pl.DataFrame(annotated.value)
    # The call's details hold one event per question asked, with the frame's
    # row index, the question's name in the set and its probabilities.
    probability = {(event["index"], event["member"]): probability_of(event)
                   for event in annotated.details if "member" in event}
    # The complaint question once more, over the text column alone: a
    # Boolean column named "decide", null where the text is.
    asked = engine.ask("decide", complaint, frame["text"], None, None)
    decided = pl.Series(asked.value)

    print(f"first {FIRST_ROWS} rows (each answer with the probability the backend gave it):")
    print(f"  {'id':>4}  {'complaint':<9}  {'topic':<13}  {'failed':<6}  text")
    for index, row in enumerate(answers.head(FIRST_ROWS).iter_rows(named=True)):
        text = "(no text)" if row["text"] is None else cut(row["text"])
        complaint_shown = with_probability(row["complaint"], probability.get((index, "complaint")), 9)
        topic_shown = with_probability(row["topic"], probability.get((index, "topic")), 13)
        print(f"  {row['id']:>4}  {complaint_shown}  {topic_shown}  "
              f"{failures(row['failed']):<6}  {text}")
    print("  (failed: the questions whose answer failed in that row, - for none; a failed")
    print("  answer is null in its column and does not fail the call)")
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
    print("  (facts: requests_sent is the requests sent to the backend, cache_answers the")
    print("  answers taken from the cache or the replay, records the rows asked, seconds the")
    print("  call's time; a call that sends requests adds their tokens and estimated cost)")
    print(f"usage: {engine.usage()}")
    print("  (usage: what this engine counted in this process; the usage ledger sums every")
    print("  process's counts per month)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
