"""scripts/sqlite_to_jsonl.py: a recording's answer database made into the
JSON-lines answer file a replay folder holds, in the one form the engine's
reader takes, and the rows that cannot make such a file refused."""
import hashlib
import importlib.util
import json
import pathlib
import sqlite3
import sys

import pytest

from helpers import run_command

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "scripts" / "sqlite_to_jsonl.py"

# The answer store's schema, as the engine creates it.
SCHEMA = """
CREATE TABLE IF NOT EXISTS states (
  id INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL UNIQUE,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS answers (
  id INTEGER PRIMARY KEY,
  key BLOB NOT NULL UNIQUE,
  url TEXT NOT NULL,
  model TEXT NOT NULL,
  state INTEGER NOT NULL REFERENCES states(id),
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  answered_by TEXT NOT NULL,
  input_tokens INTEGER,
  output_tokens INTEGER,
  taken_at INTEGER NOT NULL,
  origin TEXT NOT NULL
);
PRAGMA user_version = 1;
"""

URL = "http://127.0.0.1:8080/v1"
MODEL = "zil-1.13.0"


def load_script():
    spec = importlib.util.spec_from_file_location("sqlite_to_jsonl", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


convert = load_script()


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).digest()


def key_of(url, model, state, question):
    """The cache key, computed here independently of the script."""
    data = ("vantoline\n" + url + "\n" + json.dumps(model, ensure_ascii=False) + "\n" + state
            + "\n" + question)
    return hashlib.sha256(data.encode("utf-8")).digest()


STATES = ['"Ünïcode \\"state\\""', '"The parcel came late."', '"unused state"']
QUESTION = '{"type":"noul","instructions":"Is this review a complaint?"}'


def answer_row(state, question=QUESTION, **changes):
    row = {"key": key_of(URL, MODEL, state, question), "url": URL, "model": MODEL,
           "state": state, "question": question, "answer": '{"type":"noul","noul":0.9}',
           "answered_by": "zil-1.13.0-b", "input_tokens": 12, "output_tokens": 1,
           "taken_at": 1765000000, "origin": "live"}
    row.update(changes)
    return row


def recording(folder, states, answers, version=1):
    """A velquorin.sqlite with the given states and answer rows (answer rows
    name their state by text; a state text not in `states` gets id 999)."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "velquorin.sqlite"
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.execute(f"PRAGMA user_version = {version}")
    ids = {}
    for text in states:
        cursor = db.execute("INSERT INTO states (sha256, state) VALUES (?, ?)", (sha(text), text))
        ids[text] = cursor.lastrowid
    for row in answers:
        values = dict(row, state=ids.get(row["state"], 999))
        db.execute("INSERT INTO answers (key, url, model, state, question, answer, answered_by, "
                   "input_tokens, output_tokens, taken_at, origin) VALUES (:key, :url, :model, "
                   ":state, :question, :answer, :answered_by, :input_tokens, :output_tokens, "
                   ":taken_at, :origin)", values)
    db.commit()
    db.close()
    return path


def run(database, out):
    return run_command([sys.executable, str(SCRIPT), str(database), str(out)])


class TestForm:
    def test_states_then_answers_each_in_byte_order_compact_with_null_counts_left_out(self, tmp_path):
        rows = [answer_row(STATES[0], input_tokens=None, output_tokens=None),
                answer_row(STATES[1]),
                answer_row(STATES[1], question=QUESTION.replace("complaint", "question"),
                           input_tokens=2**63 - 1, output_tokens=None, taken_at=-5)]
        database = recording(tmp_path / "rec", STATES, rows)
        out = tmp_path / "velquorin.jsonl"
        done = run(database, out)
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"sqlite_to_jsonl: 3 states and 3 answers written to {out}\n"

        data = out.read_bytes()
        data.decode("utf-8")
        lines = data.split(b"\n")
        assert lines[-1] == b"" and b"" not in lines[:-1]
        parsed = [json.loads(line) for line in lines[:-1]]
        for line, value in zip(lines, parsed):  # compact, and non-ASCII kept as UTF-8
            assert line == json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()

        states, answers = parsed[:3], parsed[3:]
        assert [s["sha256"] for s in states] == sorted(sha(t).hex() for t in STATES)
        assert all(list(s) == ["sha256", "state"] for s in states)
        assert {s["state"] for s in states} == set(STATES)
        assert [a["key"] for a in answers] == sorted(r["key"].hex() for r in rows)
        by_key = {r["key"].hex(): r for r in rows}
        for a in answers:
            row = by_key[a["key"]]
            expected = {"key": row["key"].hex(), "url": URL, "model": MODEL,
                        "state": sha(row["state"]).hex(), "question": row["question"],
                        "answer": row["answer"], "answered_by": row["answered_by"],
                        "input_tokens": row["input_tokens"],
                        "output_tokens": row["output_tokens"], "taken_at": row["taken_at"],
                        "origin": "live"}
            assert a == {k: v for k, v in expected.items() if v is not None}
            assert a["key"] == a["key"].lower() and a["state"] == a["state"].lower()
        # Integers stay integers, also past the largest double that holds them exactly.
        assert b'"input_tokens":9223372036854775807,' in data and b'"taken_at":-5,' in data

    def test_an_empty_recording_gives_an_empty_file(self, tmp_path):
        out = tmp_path / "velquorin.jsonl"
        assert run(recording(tmp_path / "rec", [], []), out).returncode == 0
        assert out.read_bytes() == b""

    def test_the_database_is_left_unchanged(self, tmp_path):
        database = recording(tmp_path / "rec", STATES[:1], [answer_row(STATES[0])])
        before = database.read_bytes()
        assert run(database, tmp_path / "velquorin.jsonl").returncode == 0
        assert database.read_bytes() == before
        assert sorted(p.name for p in database.parent.iterdir()) == ["velquorin.sqlite"]


def stored_as(column, value):
    """A recording whose first answer row holds `value` in `column`, stored
    past the column's declared type (SQLite keeps what it is given)."""
    def make(folder):
        path = recording(folder, STATES[:1], [answer_row(STATES[0])])
        db = sqlite3.connect(path)
        db.execute(f"UPDATE answers SET {column} = ?", (value,))
        db.commit()
        db.close()
        return path
    return make


def with_sql(statement, version=1):
    def make(folder):
        path = recording(folder, STATES[:1], [answer_row(STATES[0])], version=version)
        db = sqlite3.connect(path)
        db.execute(statement)
        db.commit()
        db.close()
        return path
    return make


def not_a_database(folder):
    folder.mkdir()
    (folder / "velquorin.sqlite").write_bytes(b"not a database, only text " * 100)
    return folder / "velquorin.sqlite"


REFUSALS = [
    ("a state under another digest",
     with_sql("UPDATE states SET state = '\"changed\"'"),
     "states row 1 is stored under another digest"),
    ("an answer whose key is not its question's",
     with_sql("UPDATE answers SET question = '{}'"),
     "answers row 1's key is not the key of its own question"),
    ("an answer asked at another address",
     with_sql(f"UPDATE answers SET url = '{URL}/other'"),
     "answers row 1's key is not the key of its own question"),
    ("a blank url", with_sql("UPDATE answers SET url = '  '"), "answers row 1's url is blank"),
    ("a missing state", with_sql("UPDATE answers SET state = 7"),
     "answers row 1 names a state the database does not hold"),
    ("a negative token count", stored_as("output_tokens", -1),
     "answers row 1's output_tokens is below 0"),
    ("a real taken_at", stored_as("taken_at", 1.5),
     "answers row 1's taken_at is stored as real, not integer"),
    ("a text token count", stored_as("input_tokens", "12x"),
     "answers row 1's input_tokens is stored as text, not integer"),
    ("a key of text", stored_as("key", "ab" * 32),
     "answers row 1's key is stored as text, not blob"),
    ("a short key", stored_as("key", b"\x01" * 31), "answers row 1's key is not 32 bytes"),
    ("a blob answer", stored_as("answer", b"{}"),
     "answers row 1's answer is stored as blob, not text"),
    ("text that is not UTF-8", with_sql("UPDATE answers SET origin = CAST(x'ff' AS TEXT)"),
     "answers row 1's origin is not UTF-8 text"),
    ("an uninitialised database", with_sql("SELECT 1", version=0),
     "is not an initialised answer database (user_version 0)"),
    ("a file that is not a database", not_a_database, "file is not a database"),
]


@pytest.mark.parametrize("make, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_row_the_answer_file_cannot_say_stops_the_conversion_and_keeps_the_old_file(
        tmp_path, make, message):
    out = tmp_path / "velquorin.jsonl"
    out.write_bytes(b"earlier\n")
    done = run(make(tmp_path / "rec"), out)
    assert done.returncode == 1
    assert done.stderr.startswith("sqlite_to_jsonl: ") and message in done.stderr, done.stderr
    assert out.read_bytes() == b"earlier\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec", "velquorin.jsonl"]


def test_a_missing_database_is_refused_and_nothing_is_created(tmp_path):
    done = run(tmp_path / "none" / "velquorin.sqlite", tmp_path / "velquorin.jsonl")
    assert done.returncode == 1 and "is not a file" in done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.timeout(120)
def test_an_engine_recording_converted_replays_every_answer_and_sends_nothing(
        tmp_path, fake_backend, home):
    """The converted file is one the engine reads: a replay-only engine
    answers from it what the recording engine asked, sending nothing, and a
    line changed by hand fails the replay."""
    import velquorin._velquorin as vq

    if not hasattr(vq._Engine, "ask"):
        pytest.skip("this build has no _Engine.ask to record with")
    fake_backend.table({"in_state": True, "yes": {"late": 0.9, "complaint": 0.1},
                        "choices": {"parcel": "delivery", "rude": "service"}})
    decide = vq.Question._from_json('{"decide": "Is this review a complaint?"}')
    choose = vq.Question._from_json(
        '{"choose": "Which topic?", "options": ["delivery", "service"]}')
    asks = [("decide", decide, "The parcel came late."), ("decide", decide, "Fine, thanks."),
            ("choose", choose, "The parcel came late."), ("choose", choose, "The staff were rude.")]
    model = "zil-1.13.0"
    recorder = vq._Engine(base_url=fake_backend.base, model=model, record=str(tmp_path / "rec"))
    recorded = [recorder.ask(verb, q, text, None, None).value for verb, q, text in asks]
    assert recorded == [True, False, "delivery", "service"]
    sent = len(fake_backend.log()["requests"])
    assert sent == len(asks)

    replay = tmp_path / "replay"
    replay.mkdir()
    done = run(tmp_path / "rec" / "velquorin.sqlite", replay / "velquorin.jsonl")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"sqlite_to_jsonl: 3 states and {len(asks)} answers")

    player = vq._Engine(base_url=fake_backend.base, model=model, replay=str(replay))
    for (verb, q, text), value in zip(asks, recorded):
        call = player.ask(verb, q, text, None, None)
        assert call.value == value
        assert call.facts["requests_sent"] == 0 and call.facts["cache_answers"] == 1
    assert len(fake_backend.log()["requests"]) == sent

    lines = (replay / "velquorin.jsonl").read_text(encoding="utf-8").splitlines()
    damaged = json.loads(lines[-1])
    damaged["question"] = damaged["question"].replace("?", "?!")
    lines[-1] = json.dumps(damaged, ensure_ascii=False, separators=(",", ":"))
    (replay / "velquorin.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
    with pytest.raises(vq.LocalError, match="^the cache or recording folder holds a malformed entry$"):
        vq._Engine(base_url=fake_backend.base, model=model, replay=str(replay)).ask(
            "decide", decide, "Fine, thanks.", None, None)
    assert len(fake_backend.log()["requests"]) == sent
