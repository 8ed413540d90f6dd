"""Every call works in a thread whose stack is 32 KiB, the smallest Python allows: chunk
buffers and the vector lanes' points live in per-thread scratch memory, not on the stack.
The child paints the lower part of its thread's stack, runs each call and reads back how deep
the call reached, so that a call which eats into the margin fails here before it overflows a
user's thread. Run in a child process, since an overflow is a crash."""

import os
import subprocess
import sys

import pytest

# AddressSanitizer's redzones make every frame larger (`make sanitize` preloads it): the
# sanitized module gets 64 KiB, the shipped one is held to 32 KiB.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STACK = (64 if SANITIZED else 32) * 1024
# What each call must leave untouched at the bottom of the stack. The deepest (a store build
# with the AVX2 backend) reaches 21 KiB on Python 3.11 and 24 KiB on 3.9, whose interpreter
# calls Python functions on the C stack.
MARGIN = 6 * 1024

CHILD = r"""
import ctypes
import sys
import threading

import velmora
import velmora_party as vp

# The package imports its parts when a name is first used: here, not in the measured thread.
vp.keygen, vp.build_store, vp.query, vp.decrypt, vp.finish

libc = ctypes.CDLL(None)
libc.pthread_self.restype = ctypes.c_ulong
PATTERN = b"\xa5"
# The top of the stack holds the thread's start, the interpreter's frames down to here and
# ctypes' own: left unpainted.
UNPAINTED = 12 * 1024


def stack_bounds():
    attr = ctypes.create_string_buffer(256)  # a pthread_attr_t
    if libc.pthread_getattr_np(ctypes.c_ulong(libc.pthread_self()), attr) != 0:
        raise OSError("pthread_getattr_np failed")
    low, size = ctypes.c_void_p(), ctypes.c_size_t()
    libc.pthread_attr_getstack(attr, ctypes.byref(low), ctypes.byref(size))
    libc.pthread_attr_destroy(attr)
    return low.value, size.value


def depth_of(call):
    low, size = stack_bounds()
    painted = size - UNPAINTED
    ctypes.memset(low, PATTERN[0], painted)
    call()
    untouched = painted - len(ctypes.string_at(low, painted).lstrip(PATTERN))
    return size - untouched


# 300 rows and transactions: full chunks and a partial one, on the pool and the caller.
ROWS = [["NL%016d" % i, "Zoë"] for i in range(300)]
S = {}


def progress(done, total):
    assert 0 <= done <= total


def module_protocol():
    def key_gen():
        S["keys"] = [velmora.key_gen() for _ in range(3)]

    def build_okvs():
        S["stores"] = [velmora.build_okvs(S["keys"][b][0], ROWS) for b in (0, 1)]

    def initiate_queries():
        S["queries"] = velmora.initiate_queries(ROWS, ROWS[::-1], *S["stores"], S["keys"][2][0])

    def randomize():
        S["randomized"] = velmora.randomize(S["queries"])

    def combine():
        S["combined"] = velmora.combine(S["randomized"], S["queries"])

    def decrypt():
        S["shares"] = [velmora.decrypt(S["combined"][b], S["keys"][b][1]) for b in (0, 1)]

    def finish():
        flags = velmora.finish(*S["shares"], *S["combined"][2:], S["keys"][2][1])
        assert flags == [True] * len(ROWS), flags

    return [key_gen, build_okvs, initiate_queries, randomize, combine, decrypt, finish]


def toolkit_protocol():
    def keygen():
        S["parties"] = [vp.keygen() for _ in range(3)]

    def build_store():
        S["party_stores"] = [vp.build_store(S["parties"][b][0], ROWS, progress=progress)
                             for b in (0, 1)]

    def query():
        S["batch"] = vp.query(ROWS, ROWS[::-1], *S["party_stores"], S["parties"][2][0],
                              sender_key=S["parties"][0][0], receiver_key=S["parties"][1][0],
                              progress=progress)

    def decrypt():
        batch = S["batch"]
        S["party_shares"] = [vp.decrypt(component, S["parties"][b][1],
                                        counterpart=S["parties"][1 - b][0], progress=progress)
                             for b, component in enumerate((batch.alpha, batch.beta))]

    def finish():
        batch = S["batch"]
        flags = vp.finish(*S["party_shares"], batch.gamma, batch.delta, S["parties"][2][1],
                          batch.canaries, progress=progress)
        assert flags == [True] * len(ROWS), flags

    return [keygen, build_store, query, decrypt, finish]


CALLS = ([("velmora." + call.__name__, call) for call in module_protocol()] +
         [("velmora_party." + call.__name__, call) for call in toolkit_protocol()])
depths = []
failure = []


def run():
    try:
        for name, call in CALLS:
            depths.append((name, depth_of(call)))
    except BaseException as error:
        failure.append(repr(error))


threading.stack_size(int(sys.argv[1]))
thread = threading.Thread(target=run)
thread.start()
thread.join()
for name, depth in depths:
    print(name, depth)
print(failure[0] if failure else "OK", flush=True)
"""


def cpu_has_avx2():
    with open("/proc/cpuinfo") as info:
        return any(line.startswith("flags") and "avx2" in line.split() for line in info)


@pytest.mark.parametrize("backend", ["", "avx2", "portable"],
                         ids=["fastest-backend", "avx2", "portable"])
def test_every_call_fits_a_32_kib_thread_stack(backend):
    if backend == "avx2" and not cpu_has_avx2():
        pytest.skip("this CPU has no AVX2")
    env = dict(os.environ, VELMORA_BACKEND=backend)
    done = subprocess.run([sys.executable, "-c", CHILD, str(STACK)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-2000:])
    *lines, verdict = done.stdout.splitlines()
    assert verdict == "OK", (verdict, done.stderr[-2000:])
    depths = {name: int(depth) for name, depth in (line.split() for line in lines)}
    assert len(depths) == 12
    deep = {name: depth for name, depth in depths.items() if depth > STACK - MARGIN}
    assert not deep, f"calls that leave less than {MARGIN} bytes of a {STACK}-byte stack: {deep}"
