"""Hostile and unusual arguments: sequences that raise or lie, subclasses, lone surrogates, a
million rows, long keys, random garbage in a subprocess, and faults on worker threads."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import velmora
from common import BAD, ID, KEY, LONG, IterSeq, Seq, Stop, is_panic
from edwards_model import key_bytes

# The receiver's store holds the empty row: queried with [], it always matches, so flags
# tell which probes a sender store holds (each test builds its own).
SENDER_ROWS = []
RECEIVER_ROWS = [[""]]


def outcome(call):
    """The value of call(), or the exception it raised (the panic included)."""
    try:
        return call()
    except BaseException as error:  # noqa: B036 - the panic is not an Exception
        return error


def build(parties, rows):
    return velmora.build_okvs(parties.keys["sender"][0], rows)


def stored(parties, store, probes, count=None):
    """Flags of the probes (any rows object) against a sender store; count is the number of
    probes when the object cannot tell."""
    n = len(list(probes)) if count is None else count
    blob = velmora.initiate_queries(probes, [[]] * n, store, parties.stores[1],
                                    parties.keys["tessara"][0])
    return parties.flags(blob, velmora.randomize(blob))


# ---------------------------------------------------------------------------------------
# Sequences that raise or lie

class NotAnIterator(list):
    def __iter__(self):
        return [1, 2]


ROWS = [["alpha", "1"], ["beta", ""], ["é", "\U0001f600"]]
OTHER = [["gamma"], ["alpha"], ["1"]]  # near misses of ROWS

# name -> wrap(rows) that gives a hostile object with the same rows. The object stands for
# the outer sequence and for each row (wrap applied to the cells).
ACCEPTED = {
    "len raises": lambda items: IterSeq(items, len_result=ValueError("len")),
    "len raises BaseException": lambda items: IterSeq(items, len_result=Stop("len")),
    "len negative": lambda items: IterSeq(items, len_result=-1),
    "len says 0": lambda items: IterSeq(items, len_result=0),
    "len says 2**40": lambda items: IterSeq(items, len_result=2**40),
    "len says 2**62": lambda items: IterSeq(items, len_result=2**62),
    "len says sys.maxsize": lambda items: IterSeq(items, len_result=sys.maxsize),
    "getitem protocol": lambda items: Seq(items, getitem_raises=IndexError()),
    "tuple": tuple,
}
# The length is only a hint for reserving room; a hint far beyond memory must not fail.


def accepted_cases():
    for name, wrap in ACCEPTED.items():
        yield pytest.param(wrap, "outer", id=name + ", outer")
        yield pytest.param(wrap, "row", id=name + ", row")


def wrapped(wrap, where, rows):
    if where == "outer":
        return wrap([list(row) for row in rows])
    return [wrap(list(row)) for row in rows]


@pytest.mark.parametrize("wrap, where", list(accepted_cases()))
def test_hostile_sequences_convert_like_lists(parties, wrap, where):
    store = build(parties, wrapped(wrap, where, ROWS))
    assert stored(parties, store, ROWS + OTHER) == [True] * 3 + [False] * 3
    # The same object as a table of probes, against a store of plain rows.
    store = build(parties, ROWS[:2])
    probes = wrapped(wrap, where, ROWS + OTHER)
    assert stored(parties, store, probes, count=6) == [True, True] + [False] * 4


def relabelled(message):
    return lambda parameter: (TypeError, f"argument '{parameter}': {message}")


KEEP = object()  # the object's own error must reach the caller as the very same object
# name -> (make(rows) giving an object that fails at once or part-way, expectation)
FAILING = {
    "iter raises TypeError": (lambda rows: IterSeq(rows, iter_raises=TypeError("no iter")),
                              relabelled("no iter")),
    "iter raises ValueError": (lambda rows: IterSeq(rows, iter_raises=ValueError("no")), KEEP),
    "fails after 1 item": (lambda rows: IterSeq(rows, fail_after=(1, TypeError("broke"))),
                           relabelled("broke")),
    "fails at the end": (lambda rows: IterSeq(rows, fail_after=(len(rows), KeyError("end"))),
                         KEEP),
    "fails with BaseException": (lambda rows: IterSeq(rows, fail_after=(1, Stop("stop"))), KEEP),
    "getitem raises": (lambda rows: Seq(rows, getitem_raises=RuntimeError("x")), KEEP),
    "iter returns a list": (lambda rows: NotAnIterator(rows),
                            relabelled("iter() returned non-iterator of type 'list'")),
    "generator": (lambda rows: (row for row in rows),
                  relabelled("'generator' object cannot be converted to 'Sequence'")),
}
ROW_COUNT = 1000  # failures at the end come after this many converted rows


def rows_parameter_calls():
    """(parameter, call(rows)) for every rows parameter; the other arguments are valid
    rows or objects that the operation would refuse, since it must never start."""
    yield "strings_in_each_row", lambda rows: velmora.build_okvs(None, rows)
    yield "sender_data", lambda rows: velmora.initiate_queries(rows, [], None, None, None)
    yield "receiver_data", lambda rows: velmora.initiate_queries([], rows, None, None, None)


@pytest.mark.parametrize("parameter, call", list(rows_parameter_calls()),
                         ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("where", ["outer", "row"])
@pytest.mark.parametrize("make, expected", FAILING.values(), ids=FAILING.keys())
def test_failing_sequences_raise_their_error(parameter, call, where, make, expected):
    many = [["r", str(i)] for i in range(ROW_COUNT)]
    if where == "outer":
        hostile = make(many)
    else:  # a row in the middle of many good rows fails while its cells are read
        hostile = many[:500] + [make(["a", "b", "c"])] + many[500:]
    error = outcome(lambda: call(hostile))
    assert isinstance(error, BaseException) and not is_panic(error), repr(error)
    if expected is KEEP:
        assert error is (hostile if where == "outer" else hostile[500]).error
    else:
        kind, message = expected(parameter)
        assert type(error) is kind and str(error) == message


def test_rejected_generator_is_not_consumed():
    rows = (row for row in [["a"], ["b"]])
    assert type(outcome(lambda: velmora.build_okvs(None, rows))) is TypeError
    assert next(rows) == ["a"]


def test_rows_cleared_while_converted(parties):
    # A row that empties the outer list while its own cells are read: the conversion holds
    # its own references (the row stays alive) and the list iterator then stops.
    outer = []

    class Clearing(list):
        def __iter__(self):
            outer.clear()
            yield from ["first"]

    outer.extend([Clearing(), ["second"], ["third"]])
    store = build(parties, outer)
    assert stored(parties, store, [["first"], ["second"], ["third"]]) == [True, False, False]


# ---------------------------------------------------------------------------------------
# Subclasses and buffer types

class Text(str):
    """Everything Python-level lies; only the characters count."""

    def __str__(self):
        return "lie"

    def __len__(self):
        return 0

    def __iter__(self):
        return iter("lie")

    def encode(self, *args, **kwargs):
        return b"lie"

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


def test_str_subclass_cells_use_their_characters(parties):
    lying = [[Text(cell) for cell in row] for row in ROWS]
    store = build(parties, lying)
    assert stored(parties, store, ROWS + [["lie"]]) == [True, True, True, False]
    store = build(parties, ROWS)
    assert stored(parties, store, lying + [[Text("lie")]]) == [True, True, True, False]


class Blob(bytes):
    """Everything Python-level lies; only the bytes count."""

    def __len__(self):
        return 0

    def __getitem__(self, index):
        raise AssertionError("indexed")

    def __iter__(self):
        raise AssertionError("iterated")

    def __bytes__(self):
        return b""


def test_bytes_subclasses_use_their_bytes(parties):
    keys, always = parties.keys, parties.stores[1]
    pk = keys["sender"][0]
    points = b"".join(velmora.key_gen()[0] for _ in range(20)) + ID
    records = velmora.initiate_queries(ROWS, [[]] * 3, build(parties, ROWS), always, pk)
    # Deterministic operations give the same bytes.
    assert velmora.decrypt(Blob(points), Blob(KEY)) == velmora.decrypt(points, KEY)
    assert velmora.combine(Blob(records), Blob(records)) == velmora.combine(records, records)
    blobs = [Blob(points)] * 4 + [Blob(KEY)]
    assert velmora.finish(*blobs) == velmora.finish(points, points, points, points, KEY)
    # The others make stores and records that work.
    store = velmora.build_okvs(Blob(pk), ROWS)
    assert stored(parties, Blob(store), ROWS + OTHER) == [True] * 3 + [False] * 3
    blob = velmora.initiate_queries(ROWS, [[]] * 3, Blob(store), Blob(always),
                                    Blob(keys["tessara"][0]))
    alpha, beta, gamma, delta = velmora.combine(velmora.randomize(Blob(blob)), blob)
    flags = velmora.finish(velmora.decrypt(alpha, keys["sender"][1]),
                           velmora.decrypt(beta, keys["receiver"][1]), gamma, delta,
                           keys["tessara"][1])
    assert flags == [True] * 3


STRING = "'(\\w+)'"  # the binding layer's name for the string type, whatever it is
BUFFER_ROWS = [  # (rows, the TypeError's message after the parameter prefix, as a pattern)
    (bytearray(b"ab"), "'int' object cannot be converted to 'Sequence'"),
    (memoryview(b"ab"), "'int' object cannot be converted to 'Sequence'"),
    ([bytearray(b"ab")], "'int' object cannot be converted to " + STRING),
    ([memoryview(b"ab")], "'int' object cannot be converted to " + STRING),
    ([[bytearray(b"a")]], "'bytearray' object cannot be converted to " + STRING),
    ([[memoryview(b"a")]], "'memoryview' object cannot be converted to " + STRING),
    ([[b"a"]], "'bytes' object cannot be converted to " + STRING),
]


@pytest.mark.parametrize("rows, pattern", BUFFER_ROWS)
def test_buffers_are_not_rows_or_cells(rows, pattern):
    error = outcome(lambda: velmora.build_okvs(None, rows))
    assert type(error) is TypeError
    assert re.fullmatch("argument 'strings_in_each_row': " + pattern, str(error)), str(error)


def test_empty_buffers_are_empty_rows(parties):
    store = build(parties, [bytearray(), ["a"]])  # an empty row is the key of [""]
    assert stored(parties, store, [[""], [], ["a"], ["b"]]) == [True, True, True, False]


# ---------------------------------------------------------------------------------------
# Lone surrogates

SURROGATES = [
    # (rows, where the surrogate is, receiver side?)
    ([["\ud800"]], "\ud800"),
    ([["ok"]] * 999 + [["a", "b\udfffc"]], "\udfff"),
    ([["\ud83d\ude00"]], "\ud83d"),  # a pair written as two code points is still two
    ([["x"], [Text("\udc80")]], "\udc80"),
]


@pytest.mark.parametrize("rows, bad", SURROGATES)
@pytest.mark.parametrize("parameter", ["strings_in_each_row", "sender_data", "receiver_data"])
def test_lone_surrogates_raise_unicode_encode_error(rows, bad, parameter):
    calls = {
        "strings_in_each_row": lambda: velmora.build_okvs(None, rows),
        "sender_data": lambda: velmora.initiate_queries(rows, [], None, None, None),
        "receiver_data": lambda: velmora.initiate_queries([], rows, None, None, None),
    }
    error = outcome(calls[parameter])
    assert type(error) is UnicodeEncodeError, repr(error)
    assert error.encoding == "utf-8" and error.object[error.start] == bad
    assert all(0xD800 <= ord(c) < 0xE000 for c in error.object[error.start:error.end])
    assert parameter not in str(error)


# ---------------------------------------------------------------------------------------
# A million rows through conversion (the operations never start, or have nothing to do)

@pytest.fixture(scope="module")
def million():
    return [["row", str(i)] for i in range(10**6)]


def test_a_million_rows(parties, million):
    keys, always = parties.keys, parties.stores[1]
    pk = keys["tessara"][0]
    watched = [million, million[0], million[500_000], million[0][1]]
    counts = [sys.getrefcount(o) for o in watched]
    # Both tables convert in full; with no receiver rows there is no transaction.
    assert velmora.initiate_queries(million, [], always, always, pk) == b""
    assert velmora.initiate_queries([], million, always, always, pk) == b""
    # The last cell fails after a million rows were converted.
    kinds = []
    for bad in (5, "\ud800"):
        million[-1][1] = bad
        kinds.append(type(outcome(lambda: velmora.build_okvs(None, million))))
        kinds.append(type(outcome(lambda: velmora.initiate_queries(million, [], None, None, None))))
    million[-1][1] = str(10**6 - 1)
    assert kinds == [TypeError, TypeError, UnicodeEncodeError, UnicodeEncodeError]
    assert [sys.getrefcount(o) for o in watched] == counts


def test_a_million_cells_in_one_row(parties):
    store = build(parties, [["a"] * 10**6, ["b"]])
    assert stored(parties, store, [["a" * 10**6], ["a" * (10**6 - 1)], ["b"]]) == [True, False, True]


# ---------------------------------------------------------------------------------------
# Keys longer than the short-input paths of the hash (up to 240 bytes)

LONG_ROWS = [
    ["k" * 239], ["l" * 240], ["m" * 241], ["é" * 121], ["n" * 1000], ["o" * 100_000],
    ["p"] * 241, ["q" * 200, "r" * 200],
]


def near_misses(row):
    text = "".join(row)
    if len(text.encode()) > 240:
        yield [text.encode()[:240].decode("utf-8", "ignore")]  # the first 240 bytes alone
    yield [text[:-1] + "#"]  # the last character changed
    if len(text) > 300:
        yield [text[:250] + "#" + text[251:]]  # a character past 240 bytes changed
    yield [text + "x"]


def test_keys_longer_than_240_bytes(parties):
    store = build(parties, LONG_ROWS)
    misses = [miss for row in LONG_ROWS for miss in near_misses(row)]
    assert not {key_bytes(m) for m in misses} & {key_bytes(r) for r in LONG_ROWS}
    assert stored(parties, store, LONG_ROWS) == [True] * len(LONG_ROWS)
    assert stored(parties, store, misses) == [False] * len(misses)
    # Stored rows joined into one cell are the same keys.
    assert stored(parties, store, [["".join(row)] for row in LONG_ROWS]) == [True] * len(LONG_ROWS)


# ---------------------------------------------------------------------------------------
# Random garbage to every function, in a subprocess: the interpreter must never crash

GARBAGE = textwrap.dedent(
    r'''
    import random, sys
    import velmora

    seed, calls = int(sys.argv[1]), int(sys.argv[2])
    rnd = random.Random(seed)
    PK, SK = velmora.key_gen()
    STORE = velmora.build_okvs(PK, [["a"], ["b", "c"], []])
    ID, BAD = bytes([1]) + bytes(31), bytes([2]) + bytes(31)
    POINTS = [velmora.key_gen()[0] for _ in range(6)] + [ID, BAD, bytes(32), b"\xff" * 32]
    RECORDS = velmora.initiate_queries([["a"], ["x"]], [["b", "c"], []], STORE, STORE, PK)

    def raw(n):
        return rnd.randbytes(n)

    def length(unit, most):
        kind = rnd.randrange(3)
        if kind == 0:
            return rnd.randrange(most * unit + 2)
        return max(0, unit * rnd.randrange(most + 1) + rnd.choice((-1, 0, 0, 0, 1)))

    def blob(unit, most=4):
        n = length(unit, 40 if rnd.random() < 0.03 else most)  # sometimes enough for the pool
        if rnd.random() < 0.5:
            return raw(n)
        pieces = RECORDS * (n // len(RECORDS) + 1) if unit == 128 and rnd.random() < 0.5 \
            else b"".join(rnd.choice(POINTS) for _ in range(n // 32 + 1))
        data = bytearray(pieces[:n])
        for _ in range(rnd.randrange(3)):
            if data:
                data[rnd.randrange(len(data))] ^= 1 << rnd.randrange(8)
        return bytes(data)

    def store():
        kind = rnd.randrange(5)
        if kind == 0:
            return STORE
        if kind == 1:
            data = bytearray(STORE)
            for _ in range(rnd.randrange(1, 20)):
                data[rnd.randrange(len(data))] = rnd.getrandbits(8)
            return bytes(data)
        if kind == 2:
            return STORE[:rnd.randrange(len(STORE) + 1)]
        if kind == 3:
            return raw(2072 + 64 * rnd.randrange(6) + rnd.choice((-1, 0, 0, 0, 1, 30)))
        return raw(rnd.randrange(3000))

    def key():
        kind = rnd.randrange(5)
        if kind == 0:
            return raw(32)
        if kind == 1:
            return raw(rnd.randrange(70))
        return rnd.choice((PK, SK, ID, BAD, bytes(32)))

    def text():
        alphabet = "ab\0é\U0001f600\ud800" if rnd.random() < 0.1 else "abc"
        return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(6)))

    def rows():
        table = [[text() for _ in range(rnd.randrange(3))] for _ in range(rnd.randrange(5))]
        if rnd.random() < 0.05:
            return rnd.choice((None, 7, "row", [[1]], [None], b"ab", (("a",),)))
        return table

    def other():
        return rnd.choice((None, 7, 1.5, "text", bytearray(b"ab"), memoryview(b"ab"), [b""]))

    SIGNATURES = {
        "key_gen": [],
        "build_okvs": [("public_key", key), ("strings_in_each_row", rows)],
        "initiate_queries": [("sender_data", rows), ("receiver_data", rows),
                             ("sender_okvs", store), ("receiver_okvs", store),
                             ("tessara_pk", key)],
        "randomize": [("ciphertexts", lambda: blob(128))],
        "combine": [("sender_ciphertexts", lambda: blob(128)),
                    ("receiver_ciphertexts", lambda: blob(128))],
        "decrypt": [("points", lambda: blob(32, 8)), ("bank_secret_key", key)],
        "finish": [("sender_points", lambda: blob(32, 8)), ("receiver_points", lambda: blob(32, 8)),
                   ("gamma_points", lambda: blob(32, 8)), ("delta_points", lambda: blob(32, 8)),
                   ("tessara_secret_key", key)],
    }

    def check(name, args, result):
        """Shape of a successful result (args by name)."""
        def records(blob, unit):
            return -(-len(blob) // unit)
        if name == "key_gen":
            ok = type(result) is tuple and [len(b) for b in result] == [32, 32]
        elif name == "build_okvs":
            ok = type(result) is bytes and len(result) >= 2072 and (len(result) - 2072) % 64 == 0
        elif name == "initiate_queries":
            n = min(len(args["sender_data"]), len(args["receiver_data"]))
            ok = type(result) is bytes and len(result) == 128 * n
        elif name == "randomize":
            ok = type(result) is bytes and len(result) == len(args["ciphertexts"]) \
                and len(result) % 128 == 0
        elif name == "combine":
            n = min(records(args["sender_ciphertexts"], 128),
                    records(args["receiver_ciphertexts"], 128))
            ok = type(result) is tuple and [len(b) for b in result] == [32 * n] * 4
        elif name == "decrypt":
            ok = type(result) is bytes and len(result) == len(args["points"]) \
                and len(result) % 32 == 0
        else:
            n = min(records(args[p], 32) for p in ("sender_points", "receiver_points",
                                                   "gamma_points", "delta_points"))
            ok = type(result) is list and len(result) == n and all(type(f) is bool for f in result)
        if not ok:
            print("bad result", name, repr(args)[:300], repr(result)[:300])
            sys.exit(3)

    counts = {"value": 0, "error": 0, "panic": 0}
    names = sorted(SIGNATURES)
    for _ in range(calls):
        name = rnd.choice(names)
        params = SIGNATURES[name]
        values = {p: (other() if rnd.random() < 0.04 else make()) for p, make in params}
        order = [p for p, _ in params]
        split = rnd.randrange(len(order) + 1)
        positional = [values[p] for p in order[:split]]
        keywords = {p: values[p] for p in order[split:]}
        broken = rnd.random() < 0.03
        if broken:  # a binding error of some kind
            kind = rnd.randrange(3)
            if kind == 0:
                positional.append(b"extra")
            elif kind == 1 or not order:
                keywords["bogus"] = 1
            elif keywords:
                keywords.pop(order[-1])
            else:
                positional.pop()
        try:
            result = getattr(velmora, name)(*positional, **keywords)
        except Exception:
            counts["error"] += 1
        except BaseException as error:
            if type(error).__mro__[1] is not BaseException or type(error).__module__ != "velmora":
                raise
            counts["panic"] += 1
        else:
            if broken:
                print("binding error not raised", name)
                sys.exit(3)
            check(name, values, result)
            counts["value"] += 1
    print(counts["value"], counts["error"], counts["panic"])
    '''
)


def test_random_garbage_never_crashes_the_interpreter():
    seed = int.from_bytes(os.urandom(4), "little") if LONG else 20240611
    calls = 200_000 if LONG else 10_000
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", GARBAGE, str(seed), str(calls)],
        capture_output=True, text=True, errors="replace", env=env, timeout=600,
    )
    context = f"seed {seed}: exit {run.returncode}\n{run.stdout[-2000:]}\n{run.stderr[-3000:]}"
    assert run.returncode == 0, context
    values, errors, panics = map(int, run.stdout.split())
    assert values + errors + panics == calls, context
    # Every outcome occurs, and every panic wrote exactly one diagnostic line.
    assert min(values, errors, panics) > calls // 50, context
    assert len(run.stderr.splitlines()) == panics, context


# ---------------------------------------------------------------------------------------
# A fault on one record of a large blob, raised on a worker thread, reaches the caller

RECORDS = 10_000
RECORD_SIZES = {"decrypt": 32, "combine": 128, "randomize": 128}
OPERATIONS = {
    "decrypt": lambda blob: velmora.decrypt(blob, KEY),
    "combine": lambda blob: velmora.combine(ID * 4 * RECORDS, blob),
    "randomize": velmora.randomize,
}
# Halving the range hands [5000, 10000) to the other thread first; positions around there
# fault on a worker, the others on whichever thread gets to them.
POSITIONS = {
    "decrypt": [5000, 5001, 5015, 5016, 6250, 7500, 2500, 4999, 1, 8750],
    "combine": [5000, 5008, 7500],
    "randomize": [5000, 5100, 6250],
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_fault_on_one_record_reaches_the_caller(operation, capfd):
    run, size = OPERATIONS[operation], RECORD_SIZES[operation]
    one = outcome(lambda: run(BAD * (size // 32)))  # the same fault on the calling thread
    assert is_panic(one)
    capfd.readouterr()
    for i, position in enumerate(POSITIONS[operation]):
        slot = i % (size // 32)  # the bad point in each component in turn
        blob = ID * (position * size // 32 + slot) + BAD + ID * ((RECORDS - position) * size // 32
                                                                 - slot - 1)
        assert len(blob) == RECORDS * size
        error = outcome(lambda: run(blob))
        assert is_panic(error), (position, repr(error))
        assert error.args == one.args, position
        assert len(capfd.readouterr().err.splitlines()) == 1, position
    # With every record at fault, still one panic and one line.
    error = outcome(lambda: run(BAD * (RECORDS * size // 32)))
    assert is_panic(error) and error.args == one.args
    assert len(capfd.readouterr().err.splitlines()) == 1
