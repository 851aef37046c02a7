"""The README's examples run as they stand and print what the README says.

Every ```python block of README.md runs in a fresh interpreter, from the
checkout's root, with a HOME of its own and none of the caller's VELQUORIN_*
settings, against the fake backend started as the README tells a reader to
start it (with tests/fake_backend/readme_table.json), whose address it
finds in VELQUORIN_BASE_URL. The ```text block that follows each Python
block is its output, compared whole, so an example that no longer runs or
whose printed claim is wrong fails here. The ```json configuration example
is written where the README puts it and must choose the backend, key and
prices it names. An example that cannot run here (a real backend with its
key) is fenced ```python-norun instead: it is compiled, not run, and needs
no output. Other fences (```sh) are not run."""
import json
import os
import pathlib
import re

import pytest

from helpers import start_fake_backend

pytestmark = pytest.mark.timeout(300)

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
README = ROOT / "README.md"
TABLE = ROOT / "tests" / "fake_backend" / "readme_table.json"
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```[ \t]*$", re.S | re.M)
HEADING = re.compile(r"^#{2,3} (.+)$", re.M)
NOT_RUN = "python-norun"
LANGUAGES = {"python", NOT_RUN, "text", "sh", "json"}
BLOCK_LIMIT = 120  # seconds for one example


def fenced(text):
    """The fenced blocks in order: (heading above, language, body, start,
    end), the heading being the nearest "##" or "###" one."""
    blocks = []
    for match in FENCE.finditer(text):
        headings = HEADING.findall(text, 0, match.start())
        heading = headings[-1] if headings else "top"
        blocks.append((heading, match.group(1), match.group(2), match.start(), match.end()))
    return blocks


def examples(text):
    """(name, code, expected output) for every Python block; the output is
    the ```text block right after it, or None when none follows."""
    blocks = fenced(text)
    found = []
    counts = {}
    for i, (heading, language, body, _, end) in enumerate(blocks):
        if language != "python":
            continue
        expected = None
        if i + 1 < len(blocks):
            _, next_language, next_body, next_start, _ = blocks[i + 1]
            if next_language == "text" and text[end:next_start].strip() == "":
                expected = next_body
        counts[heading] = counts.get(heading, 0) + 1
        found.append((f"{heading} {counts[heading]}", body, expected))
    return found


TEXT = README.read_text(encoding="utf-8")
EXAMPLES = examples(TEXT)


@pytest.fixture(scope="module")
def readme_backend():
    backend = start_fake_backend(table=TABLE)
    yield backend
    backend.stop()


def reader_env(home, backend):
    """A reader's shell after the README's export line: a HOME of its own
    and VELQUORIN_BASE_URL naming the fake, nothing else of velquorin's."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELQUORIN_")}
    home.mkdir(exist_ok=True)
    env["HOME"] = str(home)
    env["VELQUORIN_BASE_URL"] = backend.base
    return env


def test_every_fence_is_of_a_known_kind():
    languages = [language for _, language, _, _, _ in fenced(TEXT)]
    assert set(languages) <= LANGUAGES, languages
    # A fence typed otherwise would drop its example from the test silently.
    assert TEXT.count("```") == 2 * len(languages)


def test_every_example_shows_its_output():
    assert len(EXAMPLES) >= 14
    assert [name for name, _, expected in EXAMPLES if expected is None] == []


@pytest.mark.parametrize("code, expected", [(c, e) for _, c, e in EXAMPLES],
                         ids=[name for name, _, _ in EXAMPLES])
def test_example(code, expected, run_python, readme_backend, tmp_path):
    done = run_python(code, env=reader_env(tmp_path / "home", readme_backend),
                      timeout=BLOCK_LIMIT, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
    assert done.stderr == ""


@pytest.mark.parametrize("code", [body for _, language, body, _, _ in fenced(TEXT)
                                  if language == NOT_RUN])
def test_an_example_not_run_still_compiles(code):
    compile(code, "README.md", "exec")


def configuration_example():
    configs = [json.loads(body) for _, language, body, _, _ in fenced(TEXT)
               if language == "json" and '"velquorin.config/1"' in body]
    assert len(configs) == 1
    return configs[0]


CONFIGURED = """
from velquorin._velquorin import _Engine, Question

complaint = Question._from_json('{"decide": "Is this review a complaint?"}')
call = _Engine(cache=False).ask("decide", complaint, "The parcel came late.", None, None)
print(call.value, call.facts["model"], "estimated_cost_usd" in call.facts)
"""


def test_the_configuration_example_chooses_its_backend(run_python, readme_backend, tmp_path):
    """Written to the file the README names, with its entry's address made
    the fake's, the example picks that entry (no VELQUORIN_BASE_URL is set),
    sends the key of the variable its key_env names and prices the call."""
    config = configuration_example()
    entry = config["backends"][config["backend"]]
    entry["url"] = readme_backend.base
    home = tmp_path / "home"
    folder = home / "Library" / "Application Support" / "velquorin"
    folder.mkdir(parents=True)
    (folder / "config.json").write_text(json.dumps(config), encoding="utf-8")
    env = reader_env(home, readme_backend)
    del env["VELQUORIN_BASE_URL"]
    env[entry["key_env"]] = "a key of the configured backend"
    sent = len(readme_backend.log()["requests"])

    done = run_python(CONFIGURED, env=env, timeout=BLOCK_LIMIT, cwd=ROOT)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"True {entry['model']} True\n"
    requests = readme_backend.log()["requests"][sent:]
    assert len(requests) == 1
    assert ["Authorization", "Bearer a key of the configured backend"] in [
        [name.title(), value] for name, value in requests[0]["headers"]]
