"""What the tests and the benchmarks share: the fake "vantoline" backend
(tests/fake_backend/server.py) in a process of its own, fresh interpreters
that find the test probe, waits on an event, and the benchmarks' load
average, medians and loopback responder. The tests reach some of it through
conftest's fixtures; a benchmark, run as a script from this folder (which
Python puts first on its path), imports it directly. Importing this module
loads neither velquorin nor the probe: a benchmark may set its environment
first."""
import glob
import json
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SERVER = pathlib.Path(__file__).resolve().parent.parent / "fake_backend" / "server.py"
START_LIMIT = 30  # seconds for the server to name its ports (TLS makes certificates first)


class FakeBackend:
    """A running fake backend: its base address, CA bundle (with TLS) and the
    control calls of its README."""

    def __init__(self, process, ready):
        self.process = process
        self.port = ready["port"]
        self.control_port = ready["control_port"]
        self.ca_bundle = ready["ca_bundle"]
        scheme = "https" if self.ca_bundle else "http"
        self.base = f"{scheme}://127.0.0.1:{self.port}/v1"

    def _control(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.control_port}{path}", data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def script(self, steps):
        return self._control("POST", "/script", steps)

    def table(self, table):
        return self._control("POST", "/table", table)

    def reset(self):
        return self._control("POST", "/reset", [])

    def log(self):
        return self._control("GET", "/log")

    def stop(self):
        _stop(self.process)


def _stop(process):
    """Ends the server (closing its stdin asks it to stop) and closes the pipes."""
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    process.stdin.close()
    process.stdout.close()


def _first_line(stream):
    """The server's first output line, read without ever blocking past START_LIMIT."""
    data = b""
    give_up = time.monotonic() + START_LIMIT
    while b"\n" not in data:
        left = give_up - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"the fake backend did not start within {START_LIMIT} s")
        ready, _, _ = select.select([stream], [], [], left)
        if not ready:
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise RuntimeError(f"the fake backend ended before naming its ports: {data!r}")
        data += chunk
    return data.split(b"\n", 1)[0]


def start_fake_backend(tls=False, folder=None, table=None):
    """A fake backend of its own, on plain HTTP or with TLS (its files in
    `folder`), and starting with the answer table of the file `table` when
    given. Stop it with its stop()."""
    args = [sys.executable, str(SERVER)]
    if tls:
        args += ["--tls", "--dir", str(folder)]
    if table is not None:
        args += ["--table", str(table)]
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        return FakeBackend(process, json.loads(_first_line(process.stdout)))
    except BaseException:
        process.kill()
        _stop(process)
        raise


# The test probe (_velquorin_probe): the module's sources plus entries that
# reach states Python cannot cause. The test command builds it into
# build/core/probe, or the folder VELQUORIN_PROBE_DIR names; only that folder
# goes on the path, so the installed wheel stays the module under test.
PROBE_DIR = pathlib.Path(os.environ.get(
    "VELQUORIN_PROBE_DIR",
    pathlib.Path(__file__).resolve().parent.parent.parent / "build" / "core" / "probe"))


def run_command(args, env=None, timeout=60, cwd=None):
    """Runs a command to its end (in the folder `cwd` when given): gives the
    finished process, stdout and stderr as text."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=cwd)


def run_python(code, env=None, timeout=60, cwd=None):
    """Runs code in a fresh interpreter that also finds the probe, as run_command();
    `env` is the environment (this process's when None), the probe's folder
    put first on its PYTHONPATH."""
    environment = dict(os.environ if env is None else env)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(PROBE_DIR)] + [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p])
    return run_command([sys.executable, "-c", code], env=environment, timeout=timeout, cwd=cwd)


def await_true(check, limit=30):
    """Waits (polling an event, never a guessed sleep) until check() holds."""
    give_up = time.monotonic() + limit
    while not check():
        assert time.monotonic() < give_up, "the awaited event did not happen"
        time.sleep(0.005)


def thread_names():
    """The names of this process's threads, as the kernel shows them."""
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


# For the benchmarks.

def loadavg():
    """The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median_seconds(body, runs):
    """The median wall time of `runs` calls of body()."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def quiet_environment(home):
    """This process's environment for a benchmark: the HOME `home`, a key,
    and no proxy between the engine and the loopback."""
    os.environ["HOME"] = home
    os.environ["VELQUORIN_API_KEY"] = "bench-key"
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        os.environ.pop(name, None)


def record_text(i):
    """As the engine benchmarks' bench::record_text."""
    return f"review {i}: the battery lasts two days"


def first_line(process, limit=30):
    """The first line a helper process prints (its stdout as text), waited
    for at most `limit` seconds."""
    ready, _, _ = select.select([process.stdout], [], [], limit)
    if not ready:
        raise RuntimeError("a helper process did not start")
    return process.stdout.readline()


class Responder:
    """The engine benchmarks' loopback responder (of the build folder
    `build`), in a process of its own."""

    def __init__(self, build):
        self.folder = tempfile.TemporaryDirectory(prefix="velquorin-bench-")
        self.process = subprocess.Popen(
            [str(pathlib.Path(build) / "core-library" / "velquorin_bench_responder"),
             self.folder.name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(first_line(self.process).split()[0])
        self.base = f"http://127.0.0.1:{self.port}/answers"

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.folder.cleanup()


def many_decide(build):
    """One run of the engine benchmarks' ManyDecide (of the build folder
    `build`): its Google Benchmark iteration record, with `real_time` in
    nanoseconds for the whole run and `cpu_us_per_record`."""
    out = subprocess.run(
        [str(build / "core-library" / "velquorin_bench"), "--benchmark_filter=^ManyDecide/",
         "--benchmark_format=json"], capture_output=True, text=True, check=True, timeout=600)
    (run,) = [r for r in json.loads(out.stdout)["benchmarks"] if r.get("run_type") == "iteration"]
    if run.get("error_occurred"):
        raise RuntimeError(run.get("error_message"))
    return run
