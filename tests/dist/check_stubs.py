#!/usr/bin/env python3
"""Checks that type checkers find velmora's stubs (the velmora-stubs package of the wheel) in
an environment that has nothing but the wheel installed. The checkers run from the
environment of this script and are pointed at that one: mypy --strict (--python-executable)
and, when it is installed here, basedpyright (pyright's checker with its own node.js, from
PyPI; --pythonpath). Each must accept typing/uses_every_function.py and report exactly the
lines of typing/swapped_arguments.py whose comments say rejected, with the codes named there.

    python tests/dist/check_stubs.py ENVIRONMENT_PYTHON
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent / "typing"
ACCEPTED = HERE / "uses_every_function.py"
SWAPPED = HERE / "swapped_arguments.py"
MARK = re.compile(r"# rejected: mypy (?P<mypy>[a-z-]+), pyright (?P<pyright>\w+)")
MYPY_ERROR = re.compile(r"^[^:]+:(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def expected(checker):
    lines = SWAPPED.read_text().splitlines()
    return {(n, m[checker]) for n, line in enumerate(lines, 1) for m in MARK.finditer(line)}


def mypy(target, environment, folder):
    command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
               "--python-executable", environment, "--cache-dir", folder, str(target)]
    # From an empty folder, so that nothing of the checkout can stand in for the wheel.
    result = subprocess.run(command, capture_output=True, text=True, cwd=folder)
    found = {(int(m["line"]), m["code"])
             for m in map(MYPY_ERROR.match, result.stdout.splitlines()) if m}
    return result.returncode, found, result.stdout + result.stderr


def pyright(program, target, environment, folder):
    command = [program, "--outputjson", "--level", "error", "--pythonpath", environment,
               str(target)]
    result = subprocess.run(command, capture_output=True, text=True, cwd=folder)
    try:
        report = json.loads(result.stdout)
    except ValueError:
        return result.returncode, None, result.stdout + result.stderr
    found = {(d["range"]["start"]["line"] + 1, d.get("rule", ""))
             for d in report["generalDiagnostics"] if d["severity"] == "error"}
    # Its exit status also counts warnings (basedpyright warns of unused results); only
    # errors matter here.
    return (1 if found else 0), found, result.stdout


def check(name, run, failures):
    status, found, output = run(ACCEPTED)
    if status != 0 or found:
        failures.append(f"{name}: {ACCEPTED.name} was rejected:\n{output}")
    status, found, output = run(SWAPPED)
    if status != 1 or found != expected(name):
        failures.append(f"{name}: {SWAPPED.name}: expected errors {sorted(expected(name))}, "
                        f"found {sorted(found or [])}:\n{output}")


def main():
    environment = sys.argv[1]
    failures = []
    checked = ["mypy --strict"]
    with tempfile.TemporaryDirectory() as folder:
        check("mypy", lambda target: mypy(target, environment, folder), failures)
        program = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
        if program:
            checked.append("basedpyright")
            check("pyright", lambda target: pyright(program, target, environment, folder),
                  failures)
    for failure in failures:
        print("check-stubs:", failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check-stubs: {' and '.join(checked)} resolve velmora's stubs from the wheel: every "
          "function accepted, swapped arguments rejected")


if __name__ == "__main__":
    main()
