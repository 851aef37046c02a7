"""Shared fixtures: a temporary HOME and the fake "vantoline" backend on
loopback (tests/fake_backend/server.py). One plain and one TLS server (with
one throwaway CA) serve the whole session; each test gets them with an
empty script queue and log, and they are always stopped at the end. The
helpers behind them are in helpers.py, which the benchmarks share."""
import sys

import pytest

from helpers import PROBE_DIR, start_fake_backend
from helpers import run_python as _run_python


@pytest.fixture(scope="session")
def _session_backend():
    backend = start_fake_backend()
    yield backend
    backend.stop()


@pytest.fixture(scope="session")
def _session_tls_backend(tmp_path_factory):
    backend = start_fake_backend(tls=True, folder=tmp_path_factory.mktemp("fake_tls_backend"))
    yield backend
    backend.stop()


@pytest.fixture
def fake_backend(_session_backend):
    """The session's plain fake backend, with no script left and an empty log.
    A connection a test leaves open stays open (the log counts it from 0)."""
    _session_backend.reset()
    return _session_backend


@pytest.fixture
def fake_tls_backend(_session_tls_backend):
    """The session's TLS fake backend, as fake_backend."""
    _session_tls_backend.reset()
    return _session_tls_backend


@pytest.fixture
def home(tmp_path, monkeypatch):
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture(scope="session")
def probe():
    if str(PROBE_DIR) not in sys.path:
        sys.path.append(str(PROBE_DIR))
    import _velquorin_probe

    return _velquorin_probe


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter that also finds the probe (in the
    folder `cwd` when given): gives the finished process (stdout and stderr
    as text)."""
    return _run_python
