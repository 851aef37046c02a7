"""The module as a user meets it: it imports, and its wheel and shared object
keep to the stable ABI and export nothing but the module initialiser."""
import json
import os
import pathlib
import shutil
import sys

import pytest

from helpers import run_command


def test_imports_in_a_fresh_interpreter(run_python):
    out = run_python("import velquorin._velquorin as m; print(m.__name__)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "velquorin._velquorin"


def test_wheel_is_tagged_abi3():
    wheel_dir = os.environ.get("VELQUORIN_WHEEL_DIR")
    if not wheel_dir:
        pytest.skip("VELQUORIN_WHEEL_DIR names the folder of the built wheel")
    wheels = list(pathlib.Path(wheel_dir).glob("velquorin-*.whl"))
    assert len(wheels) == 1, wheels
    assert "-cp311-abi3-" in wheels[0].name


def test_shared_object_exports_only_the_initialiser():
    import velquorin._velquorin as m

    so = pathlib.Path(m.__file__)
    assert so.name.endswith(".abi3.so")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = run_command([nm, "-D", "--defined-only", str(so)])
    assert out.returncode == 0, out.stderr
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__velquorin"], names


def test_wheel_keeps_to_the_stable_abi():
    wheel_dir = os.environ.get("VELQUORIN_WHEEL_DIR")
    if not wheel_dir:
        pytest.skip("VELQUORIN_WHEEL_DIR names the folder of the built wheel")
    wheels = list(pathlib.Path(wheel_dir).glob("velquorin-*.whl"))
    assert len(wheels) == 1, wheels
    done = run_command([sys.executable, "-m", "abi3audit", "--strict", "--report", str(wheels[0])],
                       timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    (spec,) = json.loads(done.stdout)["specs"].values()
    (extension,) = spec["wheel"]
    assert extension["name"] == "_velquorin.abi3.so"
    result = extension["result"]
    assert result["is_abi3"] and result["is_abi3_baseline_compatible"], result
    assert result["baseline"] == "3.11" and result["computed"] == "3.11", result
    assert result["non_abi3_symbols"] == [], result
