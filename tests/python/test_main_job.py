"""The README's first command: examples/main_job.py, run as a newcomer runs
it (a fresh interpreter with the installed module, a HOME of its own, no
VELQUORIN_* settings, no backend and no key), annotates the sample reviews'
frame and asks the complaint question over its text column, answers every
review from the shipped replay and sends nothing; and a replay recorded
again with scripts/record-sample answers the same."""
import ast
import collections
import importlib.util
import json
import os
import pathlib
import re
import shutil
import sys

import pytest

import velquorin._velquorin as vq
from helpers import run_command

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
EXAMPLES = ROOT / "examples"
MALFORMED = "the cache or recording folder holds a malformed entry"

needs_calls = pytest.mark.skipif(
    not hasattr(vq, "_annotate_frame"),
    reason="the main job calls _annotate_frame, which this build lacks")


def made_sample():
    spec = importlib.util.spec_from_file_location("make_sample", ROOT / "scripts" / "make_sample.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.made()


def fresh_env(home):
    """The environment of a newcomer's shell: a HOME of its own, none of the
    caller's VELQUORIN_* settings, and nothing that puts the sources or the
    test probe on the module path."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELQUORIN_") and k != "PYTHONPATH"}
    home.mkdir(exist_ok=True)
    env["HOME"] = str(home)
    return env


def run_job(script, home, cwd, *args):
    return run_command([sys.executable, str(script), *args], env=fresh_env(home), cwd=cwd,
                       timeout=300)


def printed(stdout):
    """What the job printed, read back: the counts per answer, the rows
    answered and each call's facts."""
    def line(prefix):
        found = [l for l in stdout.splitlines() if l.startswith(prefix)]
        assert len(found) == 1, (prefix, stdout)
        return found[0][len(prefix):]

    def counted(text):
        return {name: int(n) for name, n in re.findall(r"(\S+) (\d+)", text)}

    answered = re.fullmatch(r"complaint (\d+) of (\d+), topic (\d+) of (\d+)", line("answered: "))
    return {
        "reviews": int(re.match(r"(\d+) reviews ", stdout).group(1)),
        "answered": tuple(int(n) for n in answered.groups()),
        "complaint": counted(line("complaint: ")),
        "topic": counted(line("topic: ")),
        "facts": [ast.literal_eval(line(f"facts of the {name} call: "))
                  for name in ("annotate", "complaint")],
        "complaints": tuple(int(n) for n in re.fullmatch(
            r"(\d+) from the frame, (\d+) from the column \(they agree\)",
            line("complaints: ")).groups()),
        "usage": ast.literal_eval(line("usage: ")),
        "rows": [l for l in stdout.splitlines() if re.match(r"^\s+\d+\s", l)],
        "questions": [l for l in stdout.splitlines() if re.match(r"^  \w+ \((decide|choose)\): ", l)],
    }


def expected_counts():
    rows = [(topic, complaint) for row, topic, complaint in made_sample() if row["text"] is not None]
    complaints = collections.Counter("yes" if c else "no" for _, c in rows)
    return len(rows), dict(complaints), dict(collections.Counter(t for t, _ in rows))


def copy_examples(folder):
    """A copy of examples/ without its replay and sample.json."""
    shutil.copytree(EXAMPLES, folder, ignore=shutil.ignore_patterns(
        "replay", "sample.json", "__pycache__"))
    return folder


def test_the_sample_is_what_make_sample_writes():
    done = run_command([sys.executable, str(ROOT / "scripts" / "make_sample.py"), "--check"])
    assert done.returncode == 0, done.stderr


@needs_calls
@pytest.mark.timeout(300)
def test_the_shipped_replay_answers_every_review_and_nothing_is_sent(tmp_path):
    done = run_job(EXAMPLES / "main_job.py", tmp_path / "home", tmp_path)
    assert done.returncode == 0, done.stderr
    out = printed(done.stdout)
    rows, complaints, topics = expected_counts()
    assert out["reviews"] == rows
    assert out["answered"] == (rows, rows, rows, rows)
    assert out["complaint"] == complaints  # no undecided row, and the table's answers
    assert out["topic"] == topics
    assert out["complaints"] == (complaints["yes"], complaints["yes"])
    # The frame call answers two questions per review, the column call one.
    for facts, per_review in zip(out["facts"], (2, 1)):
        assert facts["requests_sent"] == 0
        assert facts["cache_answers"] == per_review * rows
        assert facts["records"] == rows
    # Replayed answers count as cache answers in the usage ledger.
    assert out["usage"]["requests_sent"] == 0
    assert out["usage"]["cache_answers"] == 3 * rows
    assert len(out["rows"]) == 10
    # Each question once, with its text and options, and every shown answer
    # with the probability the backend gave it.
    assert out["questions"] == [
        "  complaint (decide): Is this review a complaint?",
        "  topic (choose): Which topic is this review about? "
        "[delivery, quality, price, service]"]
    for row in out["rows"]:
        assert re.match(r"^\s+\d+  (yes|no) [01]\.\d\d\s+(delivery|quality|price|service) [01]\.\d\d ",
                        row), row
    assert done.stderr == ""


def test_main_job_help_answers_before_installing_anything(tmp_path):
    """--help needs neither the module nor Polars: it is answered before the
    script checks packages, makes .venv or builds, and shows the example's
    whole description."""
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    (checkout / "examples").mkdir()
    shutil.copy(ROOT / "scripts" / "main-job", checkout / "scripts" / "main-job")
    shutil.copy(EXAMPLES / "main_job.py", checkout / "examples" / "main_job.py")
    env = fresh_env(tmp_path / "home")
    env["PATH"] = f"{pathlib.Path(sys.executable).parent}:{env['PATH']}"
    done = run_command(["bash", str(checkout / "scripts" / "main-job"), "--help"], env=env)
    assert done.returncode == 0, done.stderr
    assert "usage: scripts/main-job" in done.stdout
    assert "which examples/sample.json names." in done.stdout  # the description's last line
    assert "--base-url" in done.stdout
    assert "main-job:" not in done.stdout  # no step started
    assert sorted(p.name for p in checkout.iterdir()) == ["examples", "scripts"]


@needs_calls
@pytest.mark.timeout(300)
def test_a_replay_line_changed_by_hand_fails_the_run(tmp_path):
    """The job reads the replay: a damaged line is refused, not passed over."""
    examples = copy_examples(tmp_path / "examples")
    shutil.copy(EXAMPLES / "sample.json", examples / "sample.json")
    (examples / "replay").mkdir()
    lines = (EXAMPLES / "replay" / "velquorin.jsonl").read_text(encoding="utf-8").splitlines()
    answers = [i for i, l in enumerate(lines) if '"question"' in l]
    line = json.loads(lines[answers[-1]])
    line["question"] = line["question"].replace("review", "revue")
    lines[answers[-1]] = json.dumps(line, ensure_ascii=False, separators=(",", ":"))
    (examples / "replay" / "velquorin.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
    done = run_job(examples / "main_job.py", tmp_path / "home", tmp_path)
    assert done.returncode != 0
    assert MALFORMED in done.stderr


@needs_calls
@pytest.mark.timeout(600)
def test_recording_again_gives_a_replay_that_answers_the_same(tmp_path):
    examples = copy_examples(tmp_path / "examples")
    env = fresh_env(tmp_path / "record-home")
    recorded = run_command([sys.executable, str(ROOT / "scripts" / "record-sample"),
                            "--into", str(examples)], env=env, timeout=540)
    assert recorded.returncode == 0, recorded.stderr
    sample = json.loads((examples / "sample.json").read_text())
    assert sample["model"] == json.loads((EXAMPLES / "sample.json").read_text())["model"]
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/v1", sample["base_url"])
    assert sorted(p.name for p in (examples / "replay").iterdir()) == ["velquorin.jsonl"]

    again = run_job(examples / "main_job.py", tmp_path / "home", tmp_path)
    shipped = run_job(EXAMPLES / "main_job.py", tmp_path / "home2", tmp_path)
    assert again.returncode == 0, again.stderr
    assert shipped.returncode == 0, shipped.stderr
    mine, theirs = printed(again.stdout), printed(shipped.stdout)
    for part in ("reviews", "answered", "complaint", "topic", "complaints", "rows"):
        assert mine[part] == theirs[part], part
    assert [f["requests_sent"] for f in mine["facts"]] == [0, 0]
