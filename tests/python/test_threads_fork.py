"""Threads and fork: Python threads calling at once get what one thread gets; children made by
os.fork and by every multiprocessing start method, after the worker pool has started,
complete parallel calls correctly, do not hang, and draw randomness of their own."""

import multiprocessing
import os
import pickle
import select
import signal
import sys
import threading
import time

import pytest

import velmora
from common import KEY

TIMEOUT = 120  # seconds; a child or thread that takes longer counts as hung
POOL_RECORDS = 1000  # well above the pool's grain: the call runs on the worker pool

SENDER_ROWS = [["NL91ABNA0417164300", "Jan"], ["DE44500105175407324931", "Zoë"], ["x"]]
RECEIVER_ROWS = [["GB29NWBK60161331926819", "李雷"], ["solo"]]
TRANSACTIONS = [  # (sender row, receiver row, both stored)
    (SENDER_ROWS[0], RECEIVER_ROWS[0], True),
    (SENDER_ROWS[1], ["nobody"], False),
    (["nobody"], RECEIVER_ROWS[1], False),
    (SENDER_ROWS[2], RECEIVER_ROWS[1], True),
    (["jan"], RECEIVER_ROWS[0], False),
]
TRUTH = [both for _, _, both in TRANSACTIONS]


def queries(parties, copies=1):
    rows = TRANSACTIONS * copies
    return parties.queries([s for s, _, _ in rows], [r for _, r, _ in rows])


@pytest.fixture(scope="module")
def pool_points():
    """POOL_RECORDS distinct points and their decryption under KEY; the decryption has run on
    the worker pool, so the pool has started."""
    points = b"".join(velmora.key_gen()[0] for _ in range(POOL_RECORDS))
    return points, velmora.decrypt(points, KEY)


# ---------------------------------------------------------------------------------------
# Threads

def test_threads_get_what_one_thread_gets(parties):
    records = 8  # copies of the transactions: 40 records, above the pool's grain
    first, second = queries(parties, records), velmora.randomize(queries(parties, records))
    points = velmora.combine(first, second)
    expected = {
        "decrypt": velmora.decrypt(points[0], KEY),
        "combine": points,
        "finish": velmora.finish(points[0], points[1], points[2], points[3], KEY),
        "flags": TRUTH * records,
    }
    assert parties.flags(first, second) == expected["flags"]
    calls = {
        "decrypt": lambda: velmora.decrypt(points[0], KEY),
        "combine": lambda: velmora.combine(first, second),
        "finish": lambda: velmora.finish(points[0], points[1], points[2], points[3], KEY),
        "flags": lambda: parties.flags(velmora.randomize(first), queries(parties, records)),
    }
    threads, rounds = 8, 4
    barrier = threading.Barrier(threads)
    results = [[] for _ in range(threads)]

    def work(slot):
        try:
            barrier.wait(TIMEOUT)
            for _ in range(rounds):
                for name, call in calls.items():
                    results[slot].append((name, call()))
        except BaseException as error:  # noqa: B036 - the panic is not an Exception
            results[slot].append(("raised", error))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads between calls as often as possible
    try:
        workers = [threading.Thread(target=work, args=(slot,)) for slot in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(TIMEOUT)
    finally:
        sys.setswitchinterval(interval)
    assert not any(worker.is_alive() for worker in workers), "a thread hung"
    for slot in range(threads):
        assert len(results[slot]) == rounds * len(calls), results[slot][-1:]
        for name, value in results[slot]:
            assert value == expected[name], (slot, name)


# ---------------------------------------------------------------------------------------
# Children

def child_work(points, blob):
    """What every child does right after it starts: random draws on the calling thread and
    on the pool, which must be its own, and a parallel call that must reproduce the parent's
    result."""
    return {
        "key_gen": velmora.key_gen(),
        "randomize": velmora.randomize(blob),
        "decrypt": velmora.decrypt(points, KEY),
    }


def child_main(connection, points, blob):
    """The multiprocessing children's entry point."""
    connection.send(child_work(points, blob))
    connection.close()


def read_all(fd, deadline):
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None  # the child hung
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return data
        data += chunk


def in_forked_child(work):
    """Runs work() in a child made by os.fork and gives back its result, or fails the test
    if the child hangs or fails."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into pytest
        code = 1
        try:
            os.close(read_end)
            data = pickle.dumps(work())
            while data:
                data = data[os.write(write_end, data):]
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    try:
        data = read_all(read_end, time.monotonic() + TIMEOUT)
    finally:
        os.close(read_end)
    if data is None:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    assert data is not None, "the forked child hung"
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    return pickle.loads(data)


def in_multiprocessing_child(method, points, blob):
    context = multiprocessing.get_context(method)
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=child_main, args=(sender, points, blob))
    process.start()
    sender.close()
    try:
        result = receiver.recv() if receiver.poll(TIMEOUT) else None
        process.join(TIMEOUT)
    finally:
        if process.is_alive():
            process.kill()
            process.join()
        receiver.close()
    assert result is not None, f"the {method} child hung or sent nothing"
    assert process.exitcode == 0, process.exitcode
    return result


@pytest.mark.parametrize("method", ["os.fork", "fork", "forkserver", "spawn"])
def test_children_after_the_pool_started(parties, pool_points, method):
    points, decrypted = pool_points
    blob = queries(parties, POOL_RECORDS // len(TRANSACTIONS) // 4)  # 200 records
    if method == "os.fork":
        child = in_forked_child(lambda: child_work(points, blob))
    else:
        child = in_multiprocessing_child(method, points, blob)
    parent = child_work(points, blob)  # the parent draws after the fork too
    assert child["decrypt"] == decrypted == parent["decrypt"]
    assert child["key_gen"][0] != parent["key_gen"][0]
    assert child["key_gen"][1] != parent["key_gen"][1]
    assert child["randomize"] != parent["randomize"] and child["randomize"] != blob
    # The child's re-randomised records still hold the transactions' relation.
    assert parties.flags(child["randomize"], parent["randomize"]) == TRUTH * (len(blob) // 640)


def test_fork_from_a_fork_and_a_parent_that_forks_again(parties, pool_points):
    # A child that itself forks, and a parent that calls and forks once more.
    points, decrypted = pool_points

    def grandchild():
        return in_forked_child(lambda: velmora.decrypt(points, KEY))

    assert in_forked_child(grandchild) == decrypted
    assert velmora.decrypt(points, KEY) == decrypted
    assert in_forked_child(lambda: velmora.decrypt(points, KEY)) == decrypted
