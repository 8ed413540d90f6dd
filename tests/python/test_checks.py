"""The checks the operations make on their arguments: messages, order, and how a failed
check leaves the module (the panic exception and one line on stderr)."""

import array
import mmap
import re
import subprocess
import sys

import pytest

import velmora
from common import BAD, ID

PK, SK = velmora.key_gen()
STORE = velmora.build_okvs(PK, [])
SECRET = b"TOP-SECRET-KEY-MATERIAL-32-BYTES"


def length_message(actual):
    return f"source slice length ({actual}) does not match destination slice length (32)"


PUBLIC_KEY_TYPE = "The public key object should be of type `bytes`."
POINTS_TYPE = "The points object should be of type `bytes`."

# (call taking the object to check, the message it must start with)
BYTES_CHECKS = [
    (lambda o: velmora.build_okvs(o, []), PUBLIC_KEY_TYPE),
    (lambda o: velmora.initiate_queries([], [], o, STORE, PK),
     "The sender_okvs object should be of type `bytes`."),
    (lambda o: velmora.initiate_queries([], [], STORE, o, PK),
     "The receiver_okvs object should be of type `bytes`."),
    (lambda o: velmora.initiate_queries([], [], STORE, STORE, o), PUBLIC_KEY_TYPE),
    (lambda o: velmora.randomize(o), "The ciphertexts object should be of type `bytes`."),
    (lambda o: velmora.combine(o, b""), "The sender_ciphertexts object should be of type `bytes`."),
    (lambda o: velmora.combine(b"", o),
     "The receiver_ciphertexts object should be of type `bytes`."),
    (lambda o: velmora.decrypt(o, SK), POINTS_TYPE),
    (lambda o: velmora.finish(o, b"", b"", b"", SK), POINTS_TYPE),
    (lambda o: velmora.finish(b"", o, b"", b"", SK), POINTS_TYPE),
    (lambda o: velmora.finish(b"", b"", o, b"", SK), POINTS_TYPE),
    (lambda o: velmora.finish(b"", b"", b"", o, SK), POINTS_TYPE),
]


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


@pytest.mark.parametrize("call, message", BYTES_CHECKS)
@pytest.mark.parametrize("value", [bytearray(PK), memoryview(b"ab"), 7, "text", None])
def test_bytes_check_names_the_object(panic, call, message, value):
    text = panic(call, value)
    assert text.startswith(message + ": ")
    rest = text[len(message) + 2 :]
    assert rendering(value) in rest and "bytes" in rest


def test_bytes_check_survives_a_raising_repr(panic):
    text = panic(velmora.randomize, BadRepr())
    assert text.startswith("The ciphertexts object should be of type `bytes`.: ")
    assert "BadRepr" in text


class Repr:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def released_view():
    view = memoryview(b"ab")
    view.release()
    return view


def closed_map():
    area = mmap.mmap(-1, 4096)
    area.close()
    return area


# (object, how the message after a failed bytes check shows it): bytes-like objects and
# built-in containers by type and size only, anything else by a short, escaped repr().
RENDERINGS = [
    (7, "7"),
    (None, "None"),
    ("text", "'text'"),
    (bytearray(PK), "<bytearray object of 32 bytes>"),
    (bytearray(1), "<bytearray object of 1 byte>"),
    (memoryview(b"ab"), "<memoryview object of 2 bytes>"),
    (memoryview(bytearray(64))[::2], "<memoryview object of 32 bytes>"),  # strided
    (array.array("Q", [1, 2, 3]), "<array object of 24 bytes>"),
    (mmap.mmap(-1, 4096), "<mmap object of 4096 bytes>"),
    (released_view(), "<memoryview object>"),
    (closed_map(), "<mmap object>"),
    ([PK], "<list object of 1 item>"),
    ((PK, SK), "<tuple object of 2 items>"),
    ({PK: SK}, "<dict object of 1 item>"),
    ({PK, SK}, "<set object of 2 items>"),
    (frozenset(), "<frozenset object of 0 items>"),
    ({PK: SK}.values(), "<dict_values object of 1 item>"),
    (BadRepr(), "<BadRepr object>"),
    ("x" * 10**6, "'" + "x" * 199 + "... (1000000 characters)"),
    (Repr("y" * 10**6), "y" * 200 + "... (1000000 characters)"),
    (Repr("a\x1b[2Jb\nc\rd\te\x7ff\x85g\x00"),
     "a\\x1b[2Jb\\nc\\rd\\te\\x7ff\\x85g\\x00"),
    (Repr("\x01" * 10**6), "\\x01" * 50 + "... (1000000 characters)"),
]


def rendering(value):
    return next(shown for item, shown in RENDERINGS if item is value or item == value)


@pytest.mark.parametrize("value, shown", RENDERINGS, ids=range(len(RENDERINGS)))
def test_bytes_check_renders_the_object_briefly(panic, capfd, value, shown):
    capfd.readouterr()
    text = panic(velmora.randomize, value)
    assert text == ("The ciphertexts object should be of type `bytes`.: "
                    f"{shown} cannot be converted to 'bytes'")
    (line,) = capfd.readouterr().err.splitlines()
    assert line.endswith(": " + text) and len(line) < 1000
    assert not re.search("[\x00-\x1f\x7f-\x9f]", line)


def key_forms(key):
    """Ways a key's bytes could show in a text: hex, escaped bytes, raw characters."""
    return [key.hex(), key[:8].hex(), repr(key)[2:18], key[:8].decode("latin-1")]


# Objects that hold a key, each handed to every bytes check.
HOLDERS = [
    bytearray, memoryview, lambda key: array.array("B", key), lambda key: [key],
    lambda key: (b"", key), lambda key: {key: 1}, lambda key: {1: key}, lambda key: {key},
    lambda key: frozenset([key]), lambda key: {1: key}.values(), lambda key: {key: 1}.items(),
]


@pytest.mark.parametrize("call, message", BYTES_CHECKS)
@pytest.mark.parametrize("key", [SK, SECRET], ids=["key", "text"])
def test_a_key_inside_an_argument_is_never_shown(panic, capfd, call, message, key):
    for holder in HOLDERS:
        capfd.readouterr()
        text = panic(call, holder(key))
        assert text.startswith(message + ": ")
        stderr = capfd.readouterr().err
        for shown in (text, stderr):
            for form in key_forms(key):
                assert form not in shown, (holder, form)


HUGE = """
import resource, sys, velmora
huge = {"bytearray": lambda: bytearray(20_000_000), "str": lambda: "x" * 20_000_000,
        "list": lambda: [b"k"] * 2_000_000}[sys.argv[1]]()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    velmora.build_okvs(huge, [])
except BaseException as e:
    message = e.args[0]
print(len(message), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.parametrize("kind", ["bytearray", "str", "list"])
def test_a_huge_argument_gives_a_short_message(kind):
    run = subprocess.run([sys.executable, "-c", HUGE, kind], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    message_length, rise_kib = map(int, run.stdout.split())
    assert message_length < 1000
    assert len(run.stderr) < 1000
    assert rise_kib < 16 * 1024  # the messages themselves take nothing worth counting


SECRET_CHECKS = [
    (lambda key: velmora.decrypt(b"", key), "The bank_secret_key object should be of type `bytes`."),
    (lambda key: velmora.finish(b"", b"", b"", b"", key),
     "The tessara_secret_key object should be of type `bytes`."),
]


@pytest.mark.parametrize("call, message", SECRET_CHECKS)
@pytest.mark.parametrize("key", [bytearray(SECRET), memoryview(SECRET), [SECRET], SECRET.decode()])
def test_secret_key_contents_are_never_shown(panic, capfd, call, message, key):
    text = panic(call, key)
    assert text.startswith(message + ": ")
    assert type(key).__name__ in text
    stderr = capfd.readouterr().err
    for shown in (text, stderr):
        assert "SECRET" not in shown and repr(key) not in shown


class Bytes(bytes):
    pass


def test_bytes_subclasses_pass():
    assert velmora.randomize(Bytes()) == b""
    assert velmora.decrypt(Bytes(), Bytes(SK)) == b""
    assert velmora.finish(Bytes(), b"", b"", b"", Bytes(SK)) == []
    assert isinstance(velmora.build_okvs(Bytes(PK), []), bytes)


# Each call breaks several checks; the first in the documented order is reported.
ORDER = [
    (lambda: velmora.build_okvs(PK[:31], []), length_message(31)),
    (lambda: velmora.build_okvs(PK + b"\0", []), length_message(33)),
    (lambda: velmora.build_okvs(BAD, []), "The public key was not a valid curve point."),
    # decrypt: the key (its type, then its length) before the points.
    (lambda: velmora.decrypt(None, SK[:31]), length_message(31)),
    (lambda: velmora.decrypt(b"", b""), length_message(0)),
    (lambda: velmora.decrypt(None, bytearray(32)),
     "The bank_secret_key object should be of type `bytes`.: "),
    (lambda: velmora.decrypt(1.5, SK), POINTS_TYPE + ": 1.5"),
    # finish: the key first, then the four blobs in parameter order.
    (lambda: velmora.finish(1.5, 2.5, 3.5, 4.5, SK + b"\0"), length_message(33)),
    (lambda: velmora.finish(1.5, 2.5, 3.5, 4.5, None),
     "The tessara_secret_key object should be of type `bytes`.: "),
    (lambda: velmora.finish(1.5, 2.5, 3.5, 4.5, SK), POINTS_TYPE + ": 1.5"),
    (lambda: velmora.finish(b"", 2.5, 3.5, 4.5, SK), POINTS_TYPE + ": 2.5"),
    (lambda: velmora.finish(b"", b"", 3.5, 4.5, SK), POINTS_TYPE + ": 3.5"),
    (lambda: velmora.finish(b"", b"", b"", 4.5, SK), POINTS_TYPE + ": 4.5"),
    # initiate_queries: each store is checked and read, sender first, before the key.
    (lambda: velmora.initiate_queries([], [], 1.5, 2.5, 3.5),
     "The sender_okvs object should be of type `bytes`.: 1.5"),
    (lambda: velmora.initiate_queries([], [], b"\0" * 5, 2.5, 3.5),
     "range end index 8 out of range for slice of length 5"),
    (lambda: velmora.initiate_queries([], [], STORE, 2.5, 3.5),
     "The receiver_okvs object should be of type `bytes`.: 2.5"),
    (lambda: velmora.initiate_queries([], [], STORE, b"\0" * 20, 3.5),
     "range end index 24 out of range for slice of length 20"),
    (lambda: velmora.initiate_queries([], [], STORE, STORE, 3.5), PUBLIC_KEY_TYPE + ": 3.5"),
    (lambda: velmora.initiate_queries([], [], STORE, STORE, PK[:31]), length_message(31)),
    # combine: sender before receiver.
    (lambda: velmora.combine(1.5, 2.5),
     "The sender_ciphertexts object should be of type `bytes`.: 1.5"),
]


@pytest.mark.parametrize("call, expected", ORDER)
def test_first_failing_check_is_reported(panic, call, expected):
    text = panic(call)
    if expected.endswith(": ") or expected.endswith(".5"):
        assert text.startswith(expected)
    else:
        assert text == expected


class TwoLineRepr:
    def __repr__(self):
        return "two\nlines"


def test_fault_writes_one_line_to_stderr(panic, capfd):
    capfd.readouterr()
    text = panic(velmora.build_okvs, PK[:31], [])
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1
    assert lines[0].endswith(text)
    assert re.search(r"[\w/]+\.(cpp|hpp):\d+", lines[0]), lines[0]
    # A line break of a repr() shows escaped; the diagnostic stays on one line.
    text = panic(velmora.randomize, TwoLineRepr())
    assert "two\\nlines" in text
    assert len(capfd.readouterr().err.splitlines()) == 1


def test_duplicate_rows_are_a_value_error(capfd):
    # ["ab", "c"] and ["a", "bc"] are one key: a fault of the caller's rows, not a panic.
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        velmora.build_okvs(PK, [["x"], ["ab", "c"], ["a", "bc"]])
    assert type(info.value) is ValueError
    assert capfd.readouterr().err == ""


def test_result_types():
    assert type(PK) is bytes and type(SK) is bytes and len(PK) == len(SK) == 32
    blobs = velmora.combine(b"", b"")
    assert type(blobs) is tuple and len(blobs) == 4
    assert all(type(blob) is bytes for blob in blobs)
    identity = ID
    flags = velmora.finish(identity, identity, identity, identity, SK)
    assert type(flags) is list and len(flags) == 1 and flags[0] is True
