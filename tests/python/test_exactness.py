"""The module's results compared bit for bit with the Python Edwards25519 model.

Covers what a prime-order oracle cannot see: points with small-order components, secret keys
used without reduction, the Representatives inside a store, and exact sums.
"""

import random

import pytest
import xxhash

import edwards_model as m
import velmora

ID = m.encode_point(m.IDENTITY)
RND = random.Random(2024)  # picks test points only; the module's randomness is its own


def split(blob, size=32):
    return [blob[i : i + size] for i in range(0, len(blob), size)]


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def okvs_decode(store, row):
    """Reads a serialized store at a row: two sparse cells and the selected dense cells."""
    seeds = [int.from_bytes(store[8 * i : 8 * i + 8], "little") for i in range(3)]
    sparse_count = (len(store) - 2072) // 64
    dense_start = len(store) - 2048
    key = m.key_bytes(row)

    def sparse(seed):
        i = xxhash.xxh3_64_intdigest(key, seed=seed) % sparse_count
        return store[24 + 64 * i : 24 + 64 * i + 64]

    value = xor(sparse(seeds[0]), sparse(seeds[1]))
    word = xxhash.xxh3_64_intdigest(key, seed=seeds[2])
    for k in range(32):
        if word >> k & 1:
            value = xor(value, store[dense_start + 64 * k : dense_start + 64 * k + 64])
    return value


def test_hash_oracle_matches_published_values():
    assert xxhash.xxh3_64_intdigest(b"", seed=0) == 0x2D06800538D394C2
    key = m.key_bytes(["ab", "c"])
    hashes = [xxhash.xxh3_64_intdigest(key, seed=s) for s in (1, 2, 3)]
    assert hashes == [0x6B4467B443C76228, 0xE2AF69BADA306FEC, 0xC098C3086BCCEFA0]


def test_key_gen_public_key_is_secret_times_base():
    for _ in range(3):
        public, secret = velmora.key_gen()
        s = int.from_bytes(secret, "little")
        assert s < m.L
        assert public == m.encode_point(m.mul(s, m.BASE))


# Points with every kind of small-order component, plus encodings that are not canonical.
POINTS = [m.add(m.mul(RND.randrange(m.L), m.BASE), t) for t in m.SMALL_ORDER] + m.SMALL_ORDER
ENCODINGS = [m.encode_point(pt) for pt in POINTS] + [
    b"\xed" + b"\xff" * 30 + b"\x7f",  # y = p, the order-4 point
    b"\xee" + b"\xff" * 30 + b"\x7f",  # y = p + 1, the identity
    b"\x01" + bytes(30) + b"\x80",  # identity with the sign bit set
]
KEYS = [
    b"\xff" * 32,  # 2^255 - 1 after clearing bit 255
    (m.L + 1).to_bytes(32, "little"),
    (7 * m.L + 1).to_bytes(32, "little"),
    (2**255 + 12345).to_bytes(32, "little"),  # bit 255 is dropped: 12345
    RND.randrange(2**255).to_bytes(32, "little"),
]


# c = 0 mod 8 and c = 1 mod l: c·P is the prime-order part of P (P minus its small-order part).
PRIME_PART = 8 * pow(8, -1, m.L)


@pytest.mark.parametrize("key", KEYS, ids=["ones", "l+1", "7l+1", "top-bit", "random"])
def test_decrypt_multiplies_the_prime_order_part(key):
    k = m.key_scalar(key)
    expected = [m.encode_point(m.mul(k * PRIME_PART, m.decode_point(e))) for e in ENCODINGS]
    assert split(velmora.decrypt(b"".join(ENCODINGS), key)) == expected
    # So nothing depends on the key modulo 8: k and k + l answer alike.
    if k + m.L < 2**255:
        other = (k + m.L).to_bytes(32, "little")
        assert velmora.decrypt(b"".join(ENCODINGS), other) == b"".join(expected)


def test_finish_uses_the_unreduced_key():
    key = b"\xff" * 32
    t = 2**255 - 1
    s, r = POINTS[1], POINTS[2]
    g = m.add(m.BASE, m.SMALL_ORDER[1])
    good = m.add(m.add(s, r), m.mul(t, g))
    reduced = m.add(m.add(s, r), m.mul(t % m.L, g))
    assert good != reduced
    blobs = [b"".join(m.encode_point(pt) for pt in pts) for pts in ([s, s], [r, r], [g, g])]
    delta = m.encode_point(good) + m.encode_point(reduced)
    assert velmora.finish(*blobs, delta, key) == [True, False]


@pytest.fixture(scope="module")
def bank():
    public, secret = velmora.key_gen()
    rows = [["DE%020d" % RND.randrange(10**20), "Ærøskøbing", str(i)] for i in range(30)]
    rows += [[], ["a", "", "b"], ["東京", "🦀"], ["x" * 300], ["y" * 120, "z" * 121]]
    return public, secret, rows, velmora.build_okvs(public, rows)


def test_store_holds_encryptions_of_the_identity(bank):
    _, secret, rows, store = bank
    x = m.key_scalar(secret)
    for row in rows:
        record = okvs_decode(store, row)
        for half in (record[:32], record[32:]):
            r = int.from_bytes(half, "little") & (2**255 - 1)
            assert r < m.P
        c1, c2 = m.from_representative(record[:32]), m.from_representative(record[32:])
        assert m.mul(x, c1) == c2, row
    for row in (["DE0"], ["Ærøskøbing"], ["x" * 299]):
        record = okvs_decode(store, row)
        c1, c2 = m.from_representative(record[:32]), m.from_representative(record[32:])
        assert m.mul(x, c1) != c2


@pytest.fixture(scope="module")
def query_blobs(bank):
    public, secret, rows, store = bank
    tessara = velmora.key_gen()
    blobs = [
        velmora.initiate_queries(rows[:3], rows[3:6], store, store, tessara[0]),
        velmora.initiate_queries(rows[:3], [["absent"]] * 3, store, store, tessara[0]),
    ]
    return secret, tessara[1], blobs


def components(blob):
    records = split(blob, 128)
    return tuple(b"".join(rec[32 * j : 32 * j + 32] for rec in records) for j in range(4))


def test_query_records_satisfy_the_relation_exactly(query_blobs):
    secret, tessara_secret, blobs = query_blobs
    x, t = m.key_scalar(secret), m.key_scalar(tessara_secret)
    for blob, expected in zip(blobs, (True, False)):
        for record in split(blob, 128):
            alpha, beta, gamma, delta = (m.decode_point(e) for e in split(record))
            rhs = m.add(m.add(m.mul(x, alpha), m.mul(x, beta)), m.mul(t, gamma))
            assert (rhs == delta) is expected


def test_query_components_have_prime_order(query_blobs):
    # Also for the transactions whose rows are not stored (the second blob's receivers).
    for blob in query_blobs[2]:
        for encoding in split(blob):
            assert m.mul(m.L, m.decode_point(encoding)) == m.IDENTITY


def test_combine_adds_exactly(query_blobs):
    _, _, (first, second) = query_blobs
    identity_blob = ID * (len(first) // 32)
    assert velmora.combine(first, identity_blob) == components(first)
    assert velmora.combine(identity_blob, first) == components(first)
    expected = tuple(
        b"".join(
            m.encode_point(m.add(m.decode_point(a), m.decode_point(b)))
            for a, b in zip(split(ca), split(cb))
        )
        for ca, cb in zip(components(first), components(second))
    )
    assert velmora.combine(first, second) == expected
