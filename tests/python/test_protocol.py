"""The three-party protocol end to end, store sizes, and the exact faults of the record formats."""

import pytest

import velmora
from common import BAD, BASE_ENC, ID, ID_RECORD, KEY
from edwards_model import key_bytes



SENDER_ROWS = [
    ["NL91ABNA0417164300", "Jan de Vries", "Utrecht"],
    ["DE44500105175407324931", "Zoë Çelik", ""],
    ["ab", "c"],
    [""],
    ["GB29NWBK60161331926819", "李雷", "London"],
]
RECEIVER_ROWS = [
    ["FR7630006000011234567890189", "Émile Zola", "Paris"],
    ["GB29NWBK60161331926819", "李雷", "London"],
    ["solo"],
]
# (sender row, receiver row): stored and unstored rows on either side, rows that find a
# stored row only through concatenation, and near misses.
TRANSACTIONS = [
    (SENDER_ROWS[0], RECEIVER_ROWS[0]),
    (["a", "bc"], RECEIVER_ROWS[1]),
    ([], ["so", "lo"]),  # an empty row is the key of [""]
    (["abc"], RECEIVER_ROWS[2]),
    (SENDER_ROWS[1], ["FR7630006000011234567890188", "Émile Zola", "Paris"]),
    (["NL91ABNA0417164300", "jan de Vries", "Utrecht"], RECEIVER_ROWS[0]),
    (RECEIVER_ROWS[0], SENDER_ROWS[4]),  # each stored only by the other bank
    (["nobody"], ["nowhere"]),
    (SENDER_ROWS[4], RECEIVER_ROWS[1]),
]


def truth(transactions):
    sender = {key_bytes(row) for row in SENDER_ROWS}
    receiver = {key_bytes(row) for row in RECEIVER_ROWS}
    return [key_bytes(s) in sender and key_bytes(r) in receiver for s, r in transactions]


def queries(parties, transactions, sender_rows=None, receiver_rows=None):
    return parties.queries(
        [s for s, _ in transactions] if sender_rows is None else sender_rows,
        [r for _, r in transactions] if receiver_rows is None else receiver_rows,
    )


def test_truth_table_is_mixed():
    assert truth(TRANSACTIONS) == [True, True, True, True, False, False, False, False, True]


@pytest.mark.parametrize("rounds", [0, 1, 3])
def test_flags_equal_truth_after_randomize(parties, rounds):
    blob = queries(parties, TRANSACTIONS)
    assert len(blob) == 128 * len(TRANSACTIONS)
    copies = []
    for _ in range(2):
        copy = blob
        for _ in range(rounds):
            copy = velmora.randomize(copy)
            assert len(copy) == len(blob)
        copies.append(copy)
    assert parties.flags(*copies) == truth(TRANSACTIONS)


def test_combined_blobs_pass_only_when_both_pass(parties):
    rotated = TRANSACTIONS[1:] + TRANSACTIONS[:1]
    expected = [a and b for a, b in zip(truth(TRANSACTIONS), truth(rotated))]
    assert expected != truth(TRANSACTIONS) and expected != truth(rotated)
    blobs = (queries(parties, TRANSACTIONS), queries(parties, rotated))
    assert parties.flags(*blobs) == expected


@pytest.mark.parametrize("sender_count, receiver_count", [(9, 4), (3, 9), (0, 9), (9, 0), (0, 0)])
def test_tables_of_different_lengths(parties, sender_count, receiver_count):
    senders = [s for s, _ in TRANSACTIONS][:sender_count]
    receivers = [r for _, r in TRANSACTIONS][:receiver_count]
    n = min(sender_count, receiver_count)
    blob = queries(parties, [], senders, receivers)
    assert len(blob) == 128 * n
    assert parties.flags(blob, blob) == truth(TRANSACTIONS)[:n]


def test_empty_and_identity_blobs(parties):
    keys = parties.keys
    assert velmora.combine(b"", b"") == (b"", b"", b"", b"")
    assert velmora.combine(b"", ID_RECORD) == (b"", b"", b"", b"")
    assert velmora.randomize(b"") == b""
    assert velmora.randomize(ID_RECORD * 2) == ID_RECORD * 2
    assert velmora.decrypt(b"", keys["sender"][1]) == b""
    assert velmora.finish(b"", b"", b"", b"", keys["tessara"][1]) == []


def test_tessara_key(parties):
    keys = parties.keys
    blob = queries(parties, TRANSACTIONS)
    wrong = velmora.key_gen()[1]
    assert parties.flags(blob, blob, tessara_secret_key=wrong) == [False] * len(TRANSACTIONS)
    # Keys are used unreduced, but gamma lies in the prime-order subgroup, so t + l works too.
    t = int.from_bytes(keys["tessara"][1], "little")
    same = (t + 2**252 + 27742317777372353535851937790883648493).to_bytes(32, "little")
    assert parties.flags(blob, blob, tessara_secret_key=same) == truth(TRANSACTIONS)


def test_stores_are_fresh_but_equivalent(parties):
    keys, stores = parties.keys, parties.stores
    again = velmora.build_okvs(keys["sender"][0], SENDER_ROWS)
    assert again != stores[0] and len(again) == len(stores[0])
    as_tuples = velmora.build_okvs(keys["sender"][0], tuple(tuple(r) for r in SENDER_ROWS))
    blob = velmora.initiate_queries(
        [s for s, _ in TRANSACTIONS], [r for _, r in TRANSACTIONS], as_tuples, stores[1],
        keys["tessara"][0],
    )
    assert parties.flags(blob, blob) == truth(TRANSACTIONS)


@pytest.mark.parametrize(
    "rows, size",
    [([], 2072), ([["a"]], 2264), ([[str(i), "x"] for i in range(10)], 3608)],
    ids=["empty", "one", "ten"],
)
def test_store_sizes(parties, rows, size):
    keys = parties.keys
    assert len(velmora.build_okvs(keys["sender"][0], rows)) == size


def test_store_without_sparse_cells(parties, panic):
    keys, stores = parties.keys, parties.stores
    empty = velmora.build_okvs(keys["sender"][0], [])
    pk = keys["tessara"][0]
    for pair in ((empty, stores[1]), (stores[0], empty)):
        message = panic(velmora.initiate_queries, [["a"]], [["b"]], *pair, pk)
        assert message == "attempt to calculate the remainder with a divisor of zero"
    assert velmora.initiate_queries([], [], empty, empty, pk) == b""
    assert velmora.initiate_queries([["a"]], [], empty, empty, pk) == b""


@pytest.mark.parametrize(
    "rows, pair",
    [
        ([["ab", "c"], ["a", "bc"]], "rows 0 and 1"),
        ([["x"], ["abc"], ["y"], ["a", "bc"]], "rows 1 and 3"),
        ([[], [""]], "rows 0 and 1"),
        ([["same", "row"]] * 300, None),
    ],
    ids=["split", "apart", "empty", "many"],
)
def test_rows_with_equal_key_bytes_are_refused(parties, rows, pair):
    keys = parties.keys
    with pytest.raises(ValueError, match=r"rows \d+ and \d+") as info:
        velmora.build_okvs(keys["sender"][0], rows)
    if pair is not None:
        assert pair in str(info.value)


@pytest.mark.parametrize(
    "public_key",
    [
        ID,
        ID[:31] + b"\x80",  # identity, sign bit set
        b"\xee" + b"\xff" * 30 + b"\x7f",  # y = p + 1
        b"\xec" + b"\xff" * 30 + b"\x7f",  # (0, -1), order 2
        b"\xec" + b"\xff" * 31,  # the same with the sign bit set
    ],
    ids=["identity", "identity-signed", "identity-noncanonical", "order2", "order2-signed"],
)
def test_public_keys_that_cannot_encrypt(panic, public_key):
    assert "cannot be used to encrypt" in panic(velmora.build_okvs, public_key, [["a"]])


def slice_length(n):
    return f"source slice length ({n}) does not match destination slice length (32)"


RANGE_32_2 = "range end index 32 out of range for slice of length 2"
RECORD_FAULTS = [
    ("randomize-130", lambda: velmora.randomize(ID_RECORD + ID[:2]), RANGE_32_2),
    (
        "randomize-200",
        lambda: velmora.randomize(ID_RECORD + ID * 2 + ID[:8]),
        "range end index 96 out of range for slice of length 72",
    ),
    ("combine-130-256", lambda: velmora.combine(ID_RECORD + ID[:2], ID_RECORD * 2), RANGE_32_2),
    ("combine-256-130", lambda: velmora.combine(ID_RECORD * 2, ID_RECORD + ID[:2]), RANGE_32_2),
    ("decrypt-33", lambda: velmora.decrypt(ID + b"\x01", KEY), slice_length(1)),
    (
        "finish-delta-33",
        lambda: velmora.finish(ID * 2, ID * 2, ID * 2, ID + b"\x01", KEY),
        slice_length(1),
    ),
    (
        "finish-sender-33",
        lambda: velmora.finish(ID + ID[:5], ID * 2, ID * 2, ID * 2, KEY),
        slice_length(5),
    ),
    (
        "store-5",
        lambda: velmora.initiate_queries([], [], bytes(5), bytes(2072), BASE_ENC),
        "range end index 8 out of range for slice of length 5",
    ),
    (
        "store-2071",
        lambda: velmora.initiate_queries([], [], bytes(2072), bytes(2071), BASE_ENC),
        "slice index starts at 24 but ends at 23",
    ),
]


@pytest.mark.parametrize(
    "call, message", [c[1:] for c in RECORD_FAULTS], ids=[c[0] for c in RECORD_FAULTS]
)
def test_record_faults(panic, call, message):
    assert panic(call) == message


def test_invalid_point_gives_one_anonymous_message(panic):
    calls = [
        lambda: velmora.randomize(ID_RECORD + ID + BAD + ID * 2),
        lambda: velmora.randomize(ID * 3 + BAD),
        lambda: velmora.combine(ID_RECORD * 2, ID_RECORD + ID * 3 + BAD),
        lambda: velmora.combine(BAD + ID * 3, ID_RECORD),
        lambda: velmora.decrypt(ID + BAD, KEY),
        lambda: velmora.finish(ID, ID, BAD, ID, KEY),
        lambda: velmora.finish(ID, ID, ID, BAD, KEY),
    ]
    messages = {panic(call) for call in calls}
    assert len(messages) == 1
    message = messages.pop()
    assert message and not any(ch.isdigit() for ch in message)
    for name in ("points", "ciphertexts", "sender", "receiver", "gamma", "delta", "key"):
        assert name not in message.lower()


@pytest.mark.parametrize(
    "first, second",
    [
        (ID_RECORD * 2, ID_RECORD * 2 + BAD * 4),
        (ID_RECORD * 2 + ID[:5], ID_RECORD * 2),
        (ID_RECORD * 2 + BAD + ID * 3, ID_RECORD * 2),
    ],
    ids=["invalid-third", "short-third", "invalid-third-sender"],
)
def test_combine_reads_only_the_shorter_count(first, second):
    assert velmora.combine(first, second) == (ID * 2,) * 4


IDENTITY_KEYS = [KEY, bytes(32), b"\xff" * 32, (2**255 + 3).to_bytes(32, "little")]


@pytest.mark.parametrize("key", IDENTITY_KEYS, ids=["any", "zero", "ones", "top-bit"])
def test_identity_records(key):
    assert velmora.finish(ID * 3, ID * 3, ID * 3, ID * 2, key) == [True, True]
    assert velmora.finish(ID, ID, ID, ID, key) == [True]
    assert velmora.decrypt(ID * 3, key) == ID * 3


def test_decrypt_commutes(parties):
    keys = parties.keys
    points = b"".join(
        [
            BASE_ENC,
            bytes(32),  # order 4
            bytes.fromhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
            keys["sender"][0],
            keys["tessara"][0],
        ]
    )
    x, y = keys["sender"][1], b"\xff" * 32
    xy = velmora.decrypt(velmora.decrypt(points, x), y)
    assert xy == velmora.decrypt(velmora.decrypt(points, y), x)
    assert len(xy) == len(points) and xy != points
