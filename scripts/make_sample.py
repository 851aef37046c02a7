#!/usr/bin/env python3
"""Writes examples/reviews.jsonl: about 300 short, made-up product reviews,
one JSON object per line with "id" and "text".

The texts are put together from fixed phrases with a fixed seed, so the file
is the same on every run and holds no outside data. Each review is about one
topic (delivery, quality, price or service) and is either a complaint or
not; a complaint always holds one of the words the recording's answer table
keys on ("late", "broken", "expensive", "rude"), and a review that is not a
complaint holds none of them. A few rows hold a null text (a row with no
review), never an empty or blank one, since a blank text is refused as
evidence.

    python3 scripts/make_sample.py            # rewrite the file
    python3 scripts/make_sample.py --check    # exit 1 when the file differs
"""
import argparse
import json
import pathlib
import random
import sys

SEED = 20261216
ROWS = 300
NULL_ROWS = (17, 118, 203, 271)  # ids of the rows without a text

ITEMS = ["kettle", "lamp", "backpack", "blender", "desk chair", "phone case",
         "toaster", "rain jacket", "headset", "coffee grinder", "bike light",
         "water bottle"]

# (topic, complaint?) -> sentence patterns; {item} and {days} are filled in.
# Every pattern holds at least one of its topic's MARKERS, and a complaint
# holds its topic's complaint word; check() holds the file to that.
PHRASES = {
    ("delivery", True): [
        "The parcel arrived {days} days late.",
        "The delivery was late again and nobody told me why.",
        "The courier came late and left the box in the rain.",
        "My {item} was a week late, the parcel came after I needed it.",
    ],
    ("delivery", False): [
        "The parcel arrived a day early.",
        "Fast delivery and the box was well packed.",
        "The courier was on time and careful with the {item}.",
        "Ordered on Monday, the parcel was here on Tuesday.",
    ],
    ("quality", True): [
        "The {item} came broken.",
        "The {item} arrived with a broken switch.",
        "After a week the {item} was broken.",
        "The lid of the {item} was broken out of the box.",
    ],
    ("quality", False): [
        "The {item} feels solid and well made.",
        "Good quality {item}, it works as described.",
        "A sturdy {item}, still like new after months of use.",
        "Really well made, the {item} does exactly what it should.",
    ],
    ("price", True): [
        "Far too expensive for a {item}.",
        "A nice {item}, but expensive for what it is.",
        "Twice as expensive as the same {item} elsewhere.",
        "The {item} is fine, but the price is too expensive.",
    ],
    ("price", False): [
        "Good value for the money.",
        "A lower price than in the shops and just as good.",
        "A fair price for a {item} of this kind.",
        "At this price the {item} is a bargain.",
    ],
    ("service", True): [
        "The support agent was rude to me.",
        "Customer service was rude and did not help with my {item}.",
        "I asked about a refund and the staff were rude.",
        "Only rude replies from support every time I wrote.",
    ],
    ("service", False): [
        "The support team answered within an hour and sorted it out.",
        "Friendly service when I asked about the {item}.",
        "The support desk replaced my {item} without any fuss.",
        "Helpful staff on the phone, thank you.",
    ],
}

# The words that name each topic, and the word that makes a review of that
# topic a complaint (case-sensitive, as the fake backend's table matches).
MARKERS = {
    "delivery": ("parcel", "delivery", "courier"),
    "quality": ("broken", "well made", "quality", "sturdy"),
    "price": ("expensive", "price", "money"),
    "service": ("rude", "support", "service", "staff"),
}
COMPLAINT_WORDS = {"delivery": "late", "quality": "broken", "price": "expensive",
                   "service": "rude"}

TAILS = ["", "", "", " Would order again.", " Five stars.", " Not sure yet.",
         " Bought it as a gift.", " Second order from this shop."]
# A complaint never ends with praise that would read as the other way round.
COMPLAINT_TAILS = ["", "", "", " Not happy.", " Not sure yet.",
                   " Bought it as a gift.", " Second order from this shop."]


def made(seed=SEED, rows=ROWS):
    """The rows with what each was made to say: a list of (row, topic,
    complaint), where row is a dict with "id" and "text" (None for the null
    rows, whose topic and complaint are None)."""
    rng = random.Random(seed)
    topics = list(MARKERS)
    out = []
    for number in range(1, rows + 1):
        if number in NULL_ROWS:
            out.append(({"id": number, "text": None}, None, None))
            continue
        topic = rng.choice(topics)
        complaint = rng.random() < 0.4
        pattern = rng.choice(PHRASES[(topic, complaint)])
        text = pattern.format(item=rng.choice(ITEMS), days=rng.randint(3, 12))
        text += rng.choice(COMPLAINT_TAILS if complaint else TAILS)
        out.append(({"id": number, "text": text}, topic, complaint))
    return out


def check(rows):
    """Raises ValueError unless every text names its own topic only, and
    holds a complaint word exactly when it was made as a complaint."""
    for row, topic, complaint in rows:
        text = row["text"]
        if text is None:
            continue
        if not text.strip():
            raise ValueError(f"row {row['id']} is blank")
        named = {t for t, words in MARKERS.items() if any(w in text for w in words)}
        if named != {topic}:
            raise ValueError(f"row {row['id']} names {sorted(named)}, not {topic}: {text!r}")
        said = {t for t, w in COMPLAINT_WORDS.items() if w in text}
        if said != ({topic} if complaint else set()):
            raise ValueError(f"row {row['id']} complains of {sorted(said)}: {text!r}")


def reviews(seed=SEED, rows=ROWS):
    """The rows, as dicts with "id" and "text" (None for the null rows)."""
    return [row for row, _, _ in made(seed, rows)]


def encoded(rows):
    return "".join(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n"
                   for r in rows).encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parent.parent
                                             / "examples" / "reviews.jsonl"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the file instead of writing it")
    args = parser.parse_args()
    rows = made()
    check(rows)
    data = encoded([row for row, _, _ in rows])
    path = pathlib.Path(args.out)
    if args.check:
        if not path.is_file() or path.read_bytes() != data:
            print(f"{path} differs from what scripts/make_sample.py writes", file=sys.stderr)
            return 1
        return 0
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
