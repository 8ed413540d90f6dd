"""Every call works in a thread whose stack is 64 KiB: chunk buffers live in per-thread
scratch memory, not on the stack. Run in a child process, since an overflow is a crash."""

import os
import subprocess
import sys

import pytest

CHILD = r"""
import threading
import velmora

def protocol():
    # 300 rows and transactions: full chunks and a partial one, on the pool and the caller.
    sender, receiver, tessara = (velmora.key_gen() for _ in range(3))
    rows = [["NL%016d" % i, "Zoë"] for i in range(300)]
    s_store = velmora.build_okvs(sender[0], rows)
    r_store = velmora.build_okvs(receiver[0], rows)
    queries = velmora.initiate_queries(rows, rows[::-1], s_store, r_store, tessara[0])
    alpha, beta, gamma, delta = velmora.combine(velmora.randomize(queries), queries)
    flags = velmora.finish(velmora.decrypt(alpha, sender[1]), velmora.decrypt(beta, receiver[1]),
                           gamma, delta, tessara[1])
    assert flags == [True] * 300, flags
    print("OK", flush=True)

threading.stack_size(65536)
thread = threading.Thread(target=protocol)
thread.start()
thread.join()
"""


def cpu_has_avx2():
    with open("/proc/cpuinfo") as info:
        return any(line.startswith("flags") and "avx2" in line.split() for line in info)


@pytest.mark.parametrize("backend", ["", "avx2", "portable"],
                         ids=["fastest-backend", "avx2", "portable"])
def test_every_call_fits_a_64_kib_thread_stack(backend):
    if backend == "avx2" and not cpu_has_avx2():
        pytest.skip("this CPU has no AVX2")
    env = dict(os.environ, VELMORA_BACKEND=backend)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0 and done.stdout == "OK\n", (done.returncode, done.stderr[-2000:])
