"""VELMORA_BACKEND picks the multiplication backend once per process: a value that cannot be
had is refused through the panic exception at every curve operation (never a crash, never the
other backend), with the one-line diagnostic. Each case runs in a child process, since the
choice is made once."""

import os
import subprocess
import sys

import pytest

CHILD = r"""
import velmora

for _ in range(2):
    try:
        velmora.key_gen()
        print("ok")
    except BaseException as e:
        print(type(e).__mro__[1].__name__, type(e).__module__, e.args)
"""

UNKNOWN = ("VELMORA_BACKEND is \"{}\", which is no backend: set it to portable, avx2 or ifma, "
           "or unset it")


def run(backend):
    env = dict(os.environ, VELMORA_BACKEND=backend)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return done


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        return set(next((line.split() for line in info if line.startswith("flags")), []))


def refused(message):
    return "BaseException velmora ({!r},)\n".format(message) * 2


@pytest.mark.parametrize("value, shown", [
    ("avx512", "avx512"),
    ("IFMA", "IFMA"),
    ("portable ", "portable "),
    ("ifma\n\x1b[2J", "ifma\\n\\x1b[2J"),
    ("x" * 50, "x" * 40 + "..."),
], ids=["other-name", "upper-case", "trailing-space", "control-characters", "long"])
def test_an_unknown_backend_is_refused_at_every_use(value, shown):
    done = run(value)
    assert done.stdout == refused(UNKNOWN.format(shown))
    lines = done.stderr.splitlines()
    assert len(lines) == 2 and all(line.startswith("velmora: internal fault at ") for line in lines)


def test_portable_and_unset_always_run():
    assert run("portable").stdout == "ok\nok\n"
    assert run("").stdout == "ok\nok\n"


@pytest.mark.parametrize("backend, shown, flags, needs", [
    ("avx2", "AVX2", {"avx2"}, "AVX2"),
    ("ifma", "IFMA", {"avx512f", "avx512vl", "avx512ifma"}, "AVX-512 F, VL and IFMA"),
], ids=["avx2", "ifma"])
def test_a_vector_backend_runs_where_the_cpu_has_it_and_is_refused_elsewhere(
        backend, shown, flags, needs):
    done = run(backend)
    if flags <= cpu_flags():
        assert done.stdout == "ok\nok\n"
    else:
        message = "VELMORA_BACKEND is {}, but this CPU cannot run the {} backend: it needs {}"
        assert done.stdout == refused(message.format(backend, shown, needs))
