"""The fake backend that the module's tests talk to: it starts on loopback,
answers scripted statuses and headers, and logs what it received."""
import json
import ssl
import urllib.error
import urllib.request

import pytest


def post(url, body, context=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    return urllib.request.urlopen(req, timeout=10, context=context)


def test_scripted_status_and_headers_are_served_and_logged(fake_backend):
    fake_backend.script([{"status": 429, "headers": [["retry-after-ms", "250"]]}])
    with pytest.raises(urllib.error.HTTPError) as refused:
        post(fake_backend.base + "/vantoline", {"hello": 1})
    assert refused.value.code == 429
    assert refused.value.headers["retry-after-ms"] == "250"
    refused.value.close()
    log = fake_backend.log()
    assert [r["path"] for r in log["requests"]] == ["/v1/vantoline"]
    assert json.loads(log["requests"][0]["body"]) == {"hello": 1}


def test_tls_is_trusted_only_through_its_bundle(fake_tls_backend):
    fake_tls_backend.script([{"reply": {"ok": True}}, {"reply": {"ok": True}}])
    trusted = ssl.create_default_context(cafile=fake_tls_backend.ca_bundle)
    with post(fake_tls_backend.base + "/vantoline", {}, trusted) as reply:
        assert json.loads(reply.read()) == {"ok": True}
    with pytest.raises(urllib.error.URLError):
        post(fake_tls_backend.base + "/vantoline", {}, ssl.create_default_context())


def answers_of(backend, state, questions):
    body = {"state": state, "model": "m", "questions": questions}
    with post(backend.base + "/vantoline", body) as reply:
        return json.loads(reply.read())["answers"]


COMPLAINT = {"type": "noul", "instructions": "Is this review a complaint?"}
TOPIC = {"type": "choice", "instructions": "Which topic is this review about?",
         "criteria": {"delivery": None, "quality": None, "price": None, "service": None}}


def test_a_table_in_state_answers_by_the_record_in_the_state(fake_backend):
    fake_backend.table({"in_state": True, "yes": {"late": 0.9, "complaint": 0.1},
                        "choices": {"parcel": "delivery"}})
    late = answers_of(fake_backend, "The parcel came late.", {"q1": COMPLAINT, "q2": TOPIC})
    assert late["q1"] == {"type": "noul", "noul": 0.9}
    assert max(late["q2"]["probabilities"], key=late["q2"]["probabilities"].get) == "delivery"
    # The first entry that matches wins: here the question's own text.
    on_time = answers_of(fake_backend, "On time.", {"q1": COMPLAINT})
    assert on_time["q1"] == {"type": "noul", "noul": 0.1}
    # A state that is not a text is not looked in.
    assert answers_of(fake_backend, {"late": 1}, {"q1": COMPLAINT})["q1"]["noul"] == 0.1
    # Without the flag only the question's text counts, as before.
    fake_backend.table({"yes": {"late": 0.9}})
    assert answers_of(fake_backend, "late", {"q1": COMPLAINT})["q1"]["noul"] == 0.75


def test_the_sample_table_answers_each_review_as_it_was_made(fake_backend):
    """The recorded sample's answers follow its texts: every review gets its
    own topic, and is a complaint exactly when it was made as one."""
    import importlib.util
    import pathlib

    root = pathlib.Path(__file__).resolve().parent.parent.parent
    spec = importlib.util.spec_from_file_location("make_sample", root / "scripts" / "make_sample.py")
    make_sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_sample)
    fake_backend.table(json.loads((root / "tests" / "fake_backend" / "reviews_table.json").read_text()))
    rows = [r for r in make_sample.made() if r[0]["text"] is not None]
    assert len(rows) > 250
    for row, topic, complaint in rows:
        answers = answers_of(fake_backend, row["text"], {"q1": COMPLAINT, "q2": TOPIC})
        assert (answers["q1"]["noul"] > 0.5) == complaint, row
        chosen = answers["q2"]["probabilities"]
        assert max(chosen, key=chosen.get) == topic, row
