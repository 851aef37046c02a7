#!/usr/bin/env python3
"""Converts a recording's answer database ("velquorin.sqlite") into the
JSON-lines answer file ("velquorin.jsonl") that a replay folder holds.

    python3 scripts/sqlite_to_jsonl.py RECORDING/velquorin.sqlite REPLAY/velquorin.jsonl

The engine only reads the JSON-lines file, and reads it strictly: a line it
does not take fails the whole replay. So the file is written in the one form
the reader takes, and a database row that could not make such a line stops
the conversion with a message here rather than later, at the first replay:

- one compact JSON object per line, UTF-8, each line ended by a line feed;
- first the state lines {"sha256", "state"}, in byte order of their digests;
- then one answer line per answer, in byte order of their keys, with the
  members "key", "url", "model", "state", "question", "answer",
  "answered_by", "input_tokens", "output_tokens", "taken_at" and "origin"
  and no other;
- digests and keys as 64 lower-case hexadecimal digits;
- "taken_at" and the token counts as JSON integers, and a token count the
  database holds as NULL left out.

The database is opened read-only and never changed. The output is written
beside its final name and renamed into place, so a failed conversion leaves
an earlier file as it was.
"""
import argparse
import hashlib
import json
import os
import pathlib
import sqlite3
import sys
import tempfile

DIGEST_BYTES = 32


class NotConvertible(Exception):
    """The database holds something the answer file cannot say."""


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def question_key(url, model, state, question):
    """The cache key of a question asked in a state: the SHA-256 over the
    backend's address, the model as a JSON string, the state text and the
    wire question, each after a line feed, behind "vantoline"."""
    parts = ["vantoline", url, compact(model), state, question]
    return hashlib.sha256("\n".join(parts).encode("utf-8")).hexdigest()


def cells(connection, table, columns):
    """Each row of `table` as a dict of the named columns, checked against
    the storage class each must have ("text", "blob", "integer", or
    "integer?" for an integer or NULL): SQLite keeps whatever class a value
    was stored with, and the answer file has a JSON type for each member."""
    names = [name for name, _ in columns]
    query = (f"SELECT id, {', '.join(names)}, "
             f"{', '.join(f'typeof({name})' for name in names)} FROM {table}")
    for row in connection.execute(query):
        row_id, values, classes = row[0], row[1:len(names) + 1], row[len(names) + 1:]
        out = {}
        for (name, wanted), value, stored in zip(columns, values, classes):
            stored = stored.decode("ascii")  # typeof() is text, read as bytes too
            where = f"{table} row {row_id}'s {name}"
            if stored != wanted.rstrip("?") and not (wanted.endswith("?") and stored == "null"):
                raise NotConvertible(f"{where} is stored as {stored}, not {wanted.rstrip('?')}")
            if stored == "text":
                try:
                    value = value.decode("utf-8")
                except UnicodeDecodeError:
                    raise NotConvertible(f"{where} is not UTF-8 text") from None
            out[name] = value
        yield row_id, out


def digest_of(value, what):
    if len(value) != DIGEST_BYTES:
        raise NotConvertible(f"{what} is not {DIGEST_BYTES} bytes")
    return value.hex()


def read(database):
    """The database's states and answers as the lines of the answer file, in
    file order; raises NotConvertible or sqlite3.Error."""
    path = pathlib.Path(database).resolve()
    if not path.is_file():
        raise NotConvertible(f"{database} is not a file")
    # mode=ro: the recording is read as it is; nothing creates, rolls back
    # or changes it.
    connection = sqlite3.connect(path.as_uri() + "?mode=ro", uri=True)
    try:
        connection.text_factory = bytes
        (version,) = connection.execute("PRAGMA user_version").fetchone()
        if version != 1:
            raise NotConvertible(f"{database} is not an initialised answer database "
                                 f"(user_version {version})")
        states = {}  # row id -> (hex digest, text)
        for row_id, row in cells(connection, "states", [("sha256", "blob"), ("state", "text")]):
            digest = digest_of(row["sha256"], f"states row {row_id}'s sha256")
            if hashlib.sha256(row["state"].encode("utf-8")).hexdigest() != digest:
                raise NotConvertible(f"states row {row_id} is stored under another digest")
            states[row_id] = (digest, row["state"])
        lines = [{"sha256": digest, "state": text} for digest, text in sorted(states.values())]

        answers = []
        for row_id, row in cells(connection, "answers", [
                ("key", "blob"), ("url", "text"), ("model", "text"), ("state", "integer"),
                ("question", "text"), ("answer", "text"), ("answered_by", "text"),
                ("input_tokens", "integer?"), ("output_tokens", "integer?"),
                ("taken_at", "integer"), ("origin", "text")]):
            where = f"answers row {row_id}"
            if row["state"] not in states:
                raise NotConvertible(f"{where} names a state the database does not hold")
            digest, state = states[row["state"]]
            line = {"key": digest_of(row["key"], f"{where}'s key"), "url": row["url"],
                    "model": row["model"], "state": digest, "question": row["question"],
                    "answer": row["answer"], "answered_by": row["answered_by"]}
            for name in ("input_tokens", "output_tokens"):
                if row[name] is None:
                    continue  # unknown: the line leaves the count out
                if row[name] < 0:
                    raise NotConvertible(f"{where}'s {name} is below 0")
                line[name] = row[name]
            line["taken_at"] = row["taken_at"]
            line["origin"] = row["origin"]
            if not line["url"].strip():
                raise NotConvertible(f"{where}'s url is blank")
            if question_key(line["url"], line["model"], state, line["question"]) != line["key"]:
                raise NotConvertible(f"{where}'s key is not the key of its own question")
            answers.append(line)
        answers.sort(key=lambda line: line["key"])
        return lines + answers
    finally:
        connection.close()


def write(lines, out):
    """Writes the lines to `out` through a temporary file in its folder."""
    out = pathlib.Path(out)
    data = "".join(compact(line) + "\n" for line in lines).encode("utf-8")
    handle, temporary = tempfile.mkstemp(prefix=".velquorin.jsonl.", dir=out.parent)
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise


def convert(database, out):
    """Converts `database` into the answer file `out`; gives the number of
    state lines and of answer lines."""
    lines = read(database)
    write(lines, out)
    states = sum(1 for line in lines if "sha256" in line)
    return states, len(lines) - states


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("database", help="the recording's velquorin.sqlite")
    parser.add_argument("out", help="the velquorin.jsonl to write")
    args = parser.parse_args()
    try:
        states, answers = convert(args.database, args.out)
    except (NotConvertible, sqlite3.Error, OSError) as e:
        print(f"sqlite_to_jsonl: {e}", file=sys.stderr)
        return 1
    print(f"sqlite_to_jsonl: {states} states and {answers} answers written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
