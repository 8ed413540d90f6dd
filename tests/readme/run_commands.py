#!/usr/bin/env python3
"""Runs the shell commands of README.md, so that none of them goes stale.

Every line of an indented code block is a command (a `# ...` line is a comment; the part of
a line after two spaces and `#` is too). Each command must match one entry of COMMANDS,
which says how it is checked:

- "run": run here, from the checkout, with HOME a fresh folder (so `~/velmora-env` is made
  anew), after the substitutions of its entry (smaller sizes, a free local port);
- "background": a server (the Dask scheduler and worker), started here and stopped when all
  commands have run;
- "make": a make target, run by CI (`make test` and what it includes), by `make demo` or by
  hand for the long checks; here it must be a target of the Makefile (`make -n`);
- "cli": a step of the `velmora` command on placeholder files: its subcommand's `--help`
  (the console script of .venv/py3.11) must list every option it uses; the flow itself runs
  end to end through the installed console script in tests/python/test_cli.py.

A line ending in a backslash continues on the next.

A command that matches no entry fails the check: a new command in the README needs an entry.
Needs the wheels in dist/ (`make wheel`) and the test environment .venv/py3.11 (`make
py-test`), as `make test` leaves them.

    python tests/readme/run_commands.py
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PORT = "PORT"

# (pattern, how, substitutions)
COMMANDS = [
    (r"make (demo|test|bench|wheel)( .*)?", "make", []),
    (r"velmora (keygen|build-store|query|decrypt|finish|inspect|export-raw)( .*)?", "cli", []),
    (r"ls dist/", "run", []),
    (r"python3\.11 -m venv ~/velmora-(env|src)", "run", []),
    (r"~/velmora-env/bin/pip install dist/velmora-0\.1\.0-cp311-abi3-manylinux_2_34_x86_64\.whl",
     "run", []),
    (r"~/velmora-(env|src)/bin/python examples/three_party\.py", "run", []),
    (r'PATH="\$PWD/\.venv/py3\.11/bin:\$PATH" examples/velmora_flow\.sh( --[a-z-]+ [0-9]+)*', "run",
     []),
    (r"scripts/install-deps python3\.11", "run", []),
    (r"~/velmora-src/bin/pip install \.", "run", []),
    (r"scripts/install-deps --tests 3\.11 && scripts/make-venv --tests 3\.11", "run",
     # make test made the environment with the wheel; keep it so, rather than build again
     [("scripts/make-venv --tests 3.11",
       "scripts/make-venv --tests --wheel $(scripts/dist-wheel 3.11) 3.11")]),
    (r"\.venv/py3\.11/bin/python examples/dask_queries\.py --transactions 40000 .*", "run",
     [("--transactions 40000", "--transactions 3000")]),
    (r"~/velmora-env/bin/pip install velmora-0\.1\.0-cp311-abi3-manylinux_2_34_x86_64\.whl "
     r"dask==[0-9.]+ distributed==[0-9.]+", "run",
     [("velmora-0.1.0", "dist/velmora-0.1.0")]),
    (r"~/velmora-env/bin/dask scheduler --port 8786", "background", [("8786", PORT)]),
    (r"~/velmora-env/bin/dask worker tcp://SCHEDULER:8786 .*", "background",
     [("SCHEDULER:8786", "127.0.0.1:" + PORT)]),
    (r"~/velmora-env/bin/python examples/dask_queries\.py --scheduler tcp://SCHEDULER:8786 .*",
     "run", [("SCHEDULER:8786", "127.0.0.1:" + PORT), ("--transactions 1000000", "--transactions 3000"),
             ("--partitions 64", "--partitions 6")]),
]


def readme_commands():
    """The command lines of the README's indented code blocks, in order."""
    commands, fenced, previous_blank = [], False, True
    in_block = False
    for line in (REPO / "README.md").read_text().splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.startswith("    ") and (in_block or previous_blank):
            in_block = True
            command = re.split(r"\s{2,}#", line.strip())[0].strip()
            if commands and commands[-1].endswith("\\"):
                commands[-1] = commands[-1][:-1].rstrip() + " " + command
            elif command and not command.startswith("#"):
                commands.append(command)
        elif line.strip():
            in_block = False
        previous_blank = not line.strip()
    return commands


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def wait_for_port(port, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", int(port))) == 0:
                return
        time.sleep(0.5)
    raise RuntimeError(f"nothing listens on port {port}")


def check_cli_step(command):
    """Failures of a `velmora` step: its subcommand or one of its options is unknown."""
    script = REPO / ".venv" / "py3.11" / "bin" / "velmora"
    subcommand = command.split()[1]
    result = subprocess.run([str(script), subcommand, "--help"], capture_output=True, text=True)
    if result.returncode != 0:
        return [f"`{command}`: `velmora {subcommand} --help` failed:\n{result.stderr}"]
    return [f"`{command}`: `velmora {subcommand}` has no option {option}"
            for option in re.findall(r"(?<!\S)--[a-z][a-z-]*", command)
            if option not in result.stdout]


def main():
    port = free_port()
    failures, servers = [], []
    with tempfile.TemporaryDirectory(prefix="velmora-readme.") as home:
        env = dict(os.environ, HOME=home)
        try:
            for command in readme_commands():
                entry = next((e for e in COMMANDS if re.fullmatch(e[0], command)), None)
                if entry is None:
                    failures.append(f"no entry says how to check: {command}")
                    continue
                _, how, substitutions = entry
                line = command
                for old, new in substitutions:
                    line = line.replace(old, new.replace(PORT, port))
                line = line.replace("~/", home + "/")
                print(f"== readme: {command}" + (f"\n   as: {line}" if line != command else ""),
                      flush=True)
                if how == "make":
                    target = command.split()[1]
                    check = subprocess.run(["make", "-n", target], cwd=REPO, env=env,
                                           capture_output=True, text=True)
                    if check.returncode != 0:
                        failures.append(f"`{command}`: no such make target:\n{check.stderr}")
                elif how == "cli":
                    failures += check_cli_step(command)
                elif how == "background":
                    servers.append(subprocess.Popen(["bash", "-c", line], cwd=REPO, env=env,
                                                    stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL,
                                                    start_new_session=True))
                    wait_for_port(port)
                    time.sleep(3)  # a worker connects after the port opens
                elif subprocess.run(["bash", "-c", line], cwd=REPO, env=env).returncode != 0:
                    failures.append(f"`{command}` failed")
        finally:
            for server in reversed(servers):
                os.killpg(server.pid, 15)
                server.wait(timeout=30)
    for failure in failures:
        print("readme:", failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("readme: every command ran or is a make target")


if __name__ == "__main__":
    main()
