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
