"""No leaks on any path: many calls of every function on success, binding errors, conversion
errors and internal faults leave the argument objects' reference counts, Python's traced
memory and the C heap where they were.

The default run makes a few thousand calls per path; VELMORA_LONG_TESTS=1 makes 10^5
(10^4 for the paths that do elliptic-curve work per call)."""

import ctypes
import gc
import sys
import tracemalloc

import pytest

import velmora
from common import BAD, ID, LONG, IterSeq, is_panic

CALLS = 100_000 if LONG else 2_000
HEAVY_CALLS = 10_000 if LONG else 300

PK, SK = velmora.key_gen()
STORE = velmora.build_okvs(PK, [["a"], ["b", "c"]])
QUERY = velmora.initiate_queries([["a"]], [["b", "c"]], STORE, STORE, PK)
POINTS = PK + ID
ROWS = [["a", "é"], ["b"]]
POOL_POINTS = ID * 40 + BAD + ID * 7  # enough records for the pool; the fault on a worker


def failing(kind):
    """A rows object whose iteration raises part-way (a fresh error each time)."""
    return IterSeq([["a"]], len_result=3, fail_after=(1, kind))


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


PANIC = "panic"
# (path, call, its arguments, expected outcome, heavy). The arguments are made once, so
# their reference counts can be watched.
PATHS = [
    ("key_gen ok", velmora.key_gen, (), tuple, False),
    ("key_gen binding", velmora.key_gen, (PK,), TypeError, False),
    ("build_okvs ok", velmora.build_okvs, (PK, ROWS), bytes, True),
    ("build_okvs ok, empty", velmora.build_okvs, (PK, []), bytes, True),
    ("build_okvs binding", velmora.build_okvs, (PK,), TypeError, False),
    ("build_okvs missing by keyword", lambda a: velmora.build_okvs(public_key=a), (PK,),
     TypeError, False),
    ("build_okvs cell type", velmora.build_okvs, (PK, [["a"], ["b", 1]]), TypeError, False),
    ("build_okvs str rows", velmora.build_okvs, (PK, "rows"), ValueError, False),
    ("build_okvs iteration TypeError", velmora.build_okvs, (PK, failing(TypeError)),
     TypeError, False),
    ("build_okvs iteration KeyError", velmora.build_okvs, (PK, failing(KeyError)),
     KeyError, False),
    ("build_okvs surrogate", velmora.build_okvs, (PK, [["a"], ["\ud800"]]),
     UnicodeEncodeError, False),
    ("build_okvs key type", velmora.build_okvs, (bytearray(PK), ROWS), PANIC, False),
    ("build_okvs key repr raises", velmora.build_okvs, (BadRepr(), ROWS), PANIC, False),
    ("build_okvs key length", velmora.build_okvs, (PK[:31], ROWS), PANIC, False),
    ("build_okvs key point", velmora.build_okvs, (BAD, ROWS), PANIC, False),
    ("build_okvs duplicate rows", velmora.build_okvs, (PK, [["ab"], ["a", "b"]]),
     ValueError, False),
    ("initiate_queries ok", velmora.initiate_queries,
     ([["a"]], [["b", "c"]], STORE, STORE, PK), bytes, True),
    ("initiate_queries binding", velmora.initiate_queries, ([], [], STORE, STORE),
     TypeError, False),
    ("initiate_queries conversion", velmora.initiate_queries,
     ([["a"]], [[None]], STORE, STORE, PK), TypeError, False),
    ("initiate_queries short store", velmora.initiate_queries,
     ([["a"]], [["b"]], STORE[:100], STORE, PK), PANIC, False),
    ("initiate_queries key", velmora.initiate_queries,
     ([["a"]], [["b"]], STORE, STORE, BAD), PANIC, False),
    ("randomize ok", velmora.randomize, (QUERY,), bytes, True),
    ("randomize binding", velmora.randomize, (QUERY, QUERY), TypeError, False),
    ("randomize type", velmora.randomize, (bytearray(QUERY),), PANIC, False),
    ("randomize record", velmora.randomize, (BAD * 4,), PANIC, False),
    ("randomize short record", velmora.randomize, (QUERY[:-1],), PANIC, False),
    ("combine ok", velmora.combine, (QUERY, QUERY), tuple, False),
    ("combine binding", velmora.combine, (QUERY,), TypeError, False),
    ("combine multiple values", lambda a, b: velmora.combine(a, sender_ciphertexts=b),
     (QUERY, QUERY), TypeError, False),
    ("combine keywords ok", lambda a, b: velmora.combine(receiver_ciphertexts=a,
                                                         sender_ciphertexts=b),
     (QUERY, QUERY), tuple, False),
    ("combine type", velmora.combine, (QUERY, memoryview(QUERY)), PANIC, False),
    ("combine record", velmora.combine, (QUERY, ID * 3 + BAD), PANIC, False),
    ("decrypt ok", velmora.decrypt, (POINTS, SK), bytes, False),
    ("decrypt binding", velmora.decrypt, (POINTS,), TypeError, False),
    ("decrypt unknown keyword", lambda a, b: velmora.decrypt(a, b, key=b), (POINTS, SK),
     TypeError, False),
    ("decrypt key length", velmora.decrypt, (POINTS, SK + b"\0"), PANIC, False),
    ("decrypt key type", velmora.decrypt, (POINTS, bytearray(SK)), PANIC, False),
    ("decrypt point", velmora.decrypt, (ID + BAD, SK), PANIC, False),
    ("decrypt fault on a worker", velmora.decrypt, (POOL_POINTS, SK), PANIC, True),
    ("finish ok", velmora.finish, (POINTS, POINTS, POINTS, POINTS, SK), list, False),
    ("finish binding", velmora.finish, (POINTS, POINTS, POINTS, POINTS), TypeError, False),
    ("finish key", velmora.finish, (POINTS, POINTS, POINTS, POINTS, SK[:5]), PANIC, False),
    ("finish point", velmora.finish, (POINTS, POINTS, POINTS, ID + BAD, SK), PANIC, False),
]


def run(call, args, expected, n):
    """n calls; each must end as expected (a result type, an exception type or PANIC)."""
    for _ in range(n):
        try:
            result = call(*args)
        except BaseException as error:  # noqa: B036 - the panic is not an Exception
            if not (is_panic(error) if expected is PANIC else type(error) is expected):
                raise
        else:
            assert type(result) is expected
            del result


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def c_heap_reader():
    """Bytes of C heap in use (glibc's mallinfo2), or None where it is not available or does
    not see malloc (a sanitizer's allocator)."""
    try:
        libc = ctypes.CDLL(None)  # the process's own malloc, whichever library supplies it
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = Mallinfo2
    mallinfo2.argtypes = []
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    before = in_use()
    block = libc.malloc(1 << 20)
    seen = in_use() - before
    libc.free(block)
    return in_use if seen >= 1 << 20 else None


C_HEAP = c_heap_reader()
# Bounds on growth over the measured calls, independent of their number: a leak of one
# small object or allocation per call exceeds them many times over (2 000 calls of 32 bytes
# are 64 KiB). Free lists, caches and allocator slack fill during the warm-up.
TRACED_SLACK = 16 * 1024
C_HEAP_SLACK = 32 * 1024


def watched_objects(args):
    """The arguments and, for rows, every row and cell: none may gain a reference."""
    objects = []
    for arg in args:
        objects.append(arg)
        if isinstance(arg, list):
            for row in arg:
                objects.append(row)
                objects.extend(row)
    return objects


@pytest.fixture(scope="module", autouse=True)
def every_worker_warm():
    """Each thread of the worker pool keeps scratch memory of its own, and the C++ runtime
    per-thread state for exceptions, both made the first time that thread runs a kind of
    work and kept: a call of a few dozen records reaches only some threads, so on a machine
    with many cores a later call could still grow the heap once per new thread without any
    leak. Calls big enough to reach every thread, succeeding and faulting in every chunk,
    make that state first."""
    rows = [[f"{i}", "x"] for i in range(20_000)]
    store = velmora.build_okvs(PK, rows)
    queries = velmora.initiate_queries(rows, rows, store, store, PK)
    points = queries[:32] * 20_000
    faults = (ID * 31 + BAD) * 1_000
    for _ in range(3):
        velmora.build_okvs(PK, rows)
        velmora.initiate_queries(rows, rows, store, store, PK)
        velmora.randomize(queries)
        velmora.combine(queries, queries)
        velmora.finish(points, points, points, points, SK)
        velmora.decrypt(points, SK)
        for call in (lambda: velmora.decrypt(faults, SK),
                     lambda: velmora.finish(faults, faults, faults, faults, SK),
                     lambda: velmora.randomize(faults * 4)):
            try:
                call()
            except BaseException as error:  # noqa: B036 - the panic is not an Exception
                if not is_panic(error):
                    raise


@pytest.mark.parametrize("name, call, args, expected, heavy", PATHS, ids=[p[0] for p in PATHS])
def test_no_growth(capfd, name, call, args, expected, heavy):
    n = HEAVY_CALLS if heavy else CALLS
    objects = watched_objects(args)
    tracemalloc.start()
    try:
        run(call, args, expected, max(50, n // 5))  # warm-up
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        traced = tracemalloc.get_traced_memory()[0]
        heap = C_HEAP() if C_HEAP else 0
        run(call, args, expected, n)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        heap_growth = (C_HEAP() - heap) if C_HEAP else 0
    finally:
        tracemalloc.stop()
        capfd.readouterr()  # the panics' diagnostic lines
    assert [sys.getrefcount(o) for o in objects] == counts
    assert traced_growth < TRACED_SLACK, f"{traced_growth} bytes after {n} calls"
    assert heap_growth < C_HEAP_SLACK, f"{heap_growth} bytes of C heap after {n} calls"
