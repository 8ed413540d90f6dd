"""What a party of the toolkit's flow could learn or spoil beyond its flags, with a party
that deviates counted: a tessara party that keeps its own randomness, a bank that crafts its
store to track accounts, a bank that returns wrong shares. Transactions and guesses come
from fixed seeds; every bound is far outside what chance gives."""

import random

import pytest

import edwards_model as m
import velmora
import velmora_party as vp
from common import ID, length_prefixed, store_value
from velmora_party._batch import component_headers

BANK = [[f"NL{i:08d}", f"holder {i}"] for i in range(300)]


@pytest.fixture(scope="module")
def world():
    keys = {name: vp.keygen() for name in ("sender", "receiver", "tessara")}
    stores = {bank: vp.build_store(keys[bank][0], BANK) for bank in ("sender", "receiver")}
    return keys, stores


def sample(seed, count):
    """count transactions whose sender and receiver rows are each stored with probability
    1/2, independently: (senders, receivers, stored senders, stored receivers)."""
    rng = random.Random(seed)
    s_in = [rng.random() < 0.5 for _ in range(count)]
    r_in = [rng.random() < 0.5 for _ in range(count)]
    rows = lambda stored: [list(BANK[rng.randrange(300)]) if s else
                           [f"XX{rng.getrandbits(40):012d}", "nobody"] for s in stored]
    return rows(s_in), rows(r_in), s_in, r_in


def point_of(representative):
    """8 times the point of a store representative, as the tessara party computes it."""
    return m.mul(8, m.from_representative(representative))


def times(scalar, point):
    """scalar times a prime-order point, through the module's decrypt (which multiplies by
    any 32-byte key), so that the test needs no slow model multiplication."""
    return velmora.decrypt(m.encode_point(point), scalar.to_bytes(32, "little"))


def own_records(world, senders, receivers, rng):
    """The records of a tessara party that runs the query itself and keeps every rho it
    draws: alpha = rho1·8·S1, beta = rho2·8·R1, gamma = rho3·8·B, delta = rho1·8·S2 +
    rho2·8·R2 + rho3·8·T, and what it expects an honest bank to answer for a stored row,
    rho1·8·S2 (sender bank) and rho2·8·R2 (receiver bank)."""
    keys, stores = world
    tessara = m.decode_point(keys["tessara"][0].bytes)
    blobs = {c: [] for c in ("alpha", "beta", "gamma", "delta", "s_expect", "r_expect")}
    for s_row, r_row in zip(senders, receivers):
        s_value = store_value(stores["sender"].body, length_prefixed(s_row))
        r_value = store_value(stores["receiver"].body, length_prefixed(r_row))
        s1, s2 = point_of(s_value[:32]), point_of(s_value[32:])
        r1, r2 = point_of(r_value[:32]), point_of(r_value[32:])
        rho1, rho2, rho3 = (rng.randrange(1, m.L) for _ in range(3))
        blobs["alpha"].append(times(rho1, s1))
        blobs["beta"].append(times(rho2, r1))
        blobs["gamma"].append(times(rho3, m.mul(8, m.BASE)))
        blobs["s_expect"].append(times(rho1, s2))
        blobs["r_expect"].append(times(rho2, r2))
        parts = [times(rho1, s2), times(rho2, r2), times(rho3, m.mul(8, tessara))]
        total = m.IDENTITY
        for part in parts:
            total = m.add(total, m.decode_point(part))
        blobs["delta"].append(m.encode_point(total))
    return blobs


def framed(world, role, body, count):
    keys, stores = world
    headers = component_headers(stores["sender"], stores["receiver"], keys["tessara"][0],
                                count, bytes(range(16)), 1)
    return vp.Component(headers[role].sealed(body), body)


def test_a_tessara_party_that_keeps_its_rho_learns_neither_side(world):
    # Before the masks, a bank's share of a stored row was exactly rho1·8·S2, which the
    # tessara party computes itself: it read each side of every transaction. Now it guesses
    # "stored" where the share equals its expectation: never, so its guesses are right only
    # where the row was not stored, about half the time, while the flags stay exact.
    keys, stores = world
    senders, receivers, s_in, r_in = sample(seed=25, count=400)
    blobs = own_records(world, senders, receivers, random.Random(7))
    joined = {c: b"".join(v) for c, v in blobs.items()}
    sender_shares = vp.decrypt(framed(world, "alpha", joined["alpha"], 400),
                               keys["sender"][1], counterpart=keys["receiver"][0])
    receiver_shares = vp.decrypt(framed(world, "beta", joined["beta"], 400),
                                 keys["receiver"][1], counterpart=keys["sender"][0])
    for shares, expect, stored, bank in ((sender_shares, blobs["s_expect"], s_in, "sender"),
                                         (receiver_shares, blobs["r_expect"], r_in, "receiver")):
        body = bytes(shares.body)
        guesses = [body[32 * i:32 * i + 32] == e for i, e in enumerate(expect)]
        right = sum(g == s for g, s in zip(guesses, stored)) / len(stored)
        assert not any(guesses) and 0.4 < right < 0.6, (bank, right)
        # The unmasked share (the module's decrypt) would have given every stored row away.
        unmasked = velmora.decrypt(joined["alpha" if bank == "sender" else "beta"],
                                   keys[bank][1].secret_bytes().tobytes())
        hits = [unmasked[32 * i:32 * i + 32] == e for i, e in enumerate(expect)]
        assert hits == stored
        # Bit by bit, the masked shares of stored and unstored rows look alike.
        for group in (True, False):
            chosen = [body[32 * i] & 1 for i in range(400) if stored[i] == group]
            assert 0.3 < sum(chosen) / len(chosen) < 0.7
    flags = velmora.finish(bytes(sender_shares.body), bytes(receiver_shares.body),
                           joined["gamma"], joined["delta"],
                           keys["tessara"][1].secret_bytes().tobytes())
    assert flags == [s and r for s, r in zip(s_in, r_in)]


def crafted_store(world, bank="sender"):
    """A store whose every cell is zero: each lookup reads representative 0 twice, whose
    point has small order, so 8·S1 would be the identity for every transaction."""
    keys, stores = world
    honest = stores[bank]
    body = bytes(len(honest.body))
    return vp.Store(honest.header.sealed(body), body)


def prime_order(encoding):
    point = m.decode_point(encoding)
    return point is not None and point != m.IDENTITY and m.mul(m.L, point) == m.IDENTITY


def test_a_crafted_store_cannot_track_accounts(world):
    # The bank sees components like every other, never the identity, and the tracked
    # transactions' flags are False; the tessara party is told the store was crafted.
    keys, stores = world
    tracker = crafted_store(world)
    senders, receivers, _, r_in = sample(seed=3, count=30)
    batch = vp.query(senders, receivers, tracker, stores["receiver"], keys["tessara"][0],
                     sender_key=keys["sender"][0], receiver_key=keys["receiver"][0],
                     canaries=5)
    assert batch.crafted == (30, 0)
    alpha = bytes(batch.alpha.body)
    points = [alpha[i:i + 32] for i in range(0, len(alpha), 32)]
    assert ID not in points and all(prime_order(p) for p in points)
    shares = (vp.decrypt(batch.alpha, keys["sender"][1], counterpart=keys["receiver"][0]),
              vp.decrypt(batch.beta, keys["receiver"][1], counterpart=keys["sender"][0]))
    flags = vp.finish(*shares, batch.gamma, batch.delta, keys["tessara"][1], batch.canaries)
    assert flags == [False] * 30
    # The module's own queries replace such a point too (and keep their bytes otherwise).
    queries = velmora.initiate_queries(senders, receivers, bytes(tracker.body),
                                       bytes(stores["receiver"].body), keys["tessara"][0].bytes)
    alphas = [queries[i:i + 32] for i in range(0, len(queries), 128)]
    assert ID not in alphas and all(prime_order(p) for p in alphas[:10])


def forgeries(world):
    """(label, sender shares, receiver shares, batch): shares that a bank could send back
    under a header resealed to name the batch, none of them its honest answer."""
    keys, stores = world
    senders, receivers, _, _ = sample(seed=11, count=60)
    s_pub, r_pub = keys["sender"][0], keys["receiver"][0]

    def run():
        batch = vp.query(senders, receivers, stores["sender"], stores["receiver"],
                         keys["tessara"][0], sender_key=s_pub, receiver_key=r_pub)
        return batch, (vp.decrypt(batch.alpha, keys["sender"][1], counterpart=r_pub),
                       vp.decrypt(batch.beta, keys["receiver"][1], counterpart=s_pub))

    batch, (s_shares, r_shares) = run()
    other, (o_shares, _) = run()
    n = batch.gamma.count

    def relabel(shares, body):
        body = bytes(body)
        return vp.Shares(shares.header.sealed(body), body)

    rng = random.Random(4)
    random_points = velmora.decrypt(bytes(other.alpha.body), rng.randbytes(32))
    other_key = velmora.decrypt(bytes(batch.alpha.body), velmora.key_gen()[1])
    unmasked = velmora.decrypt(bytes(batch.alpha.body),
                               keys["sender"][1].secret_bytes().tobytes())
    fifth = bytearray(s_shares.body)
    for i in rng.sample(range(n), n // 5):
        fifth[32 * i:32 * i + 32] = random_points[32 * i:32 * i + 32]
    rows = [
        ("shares of another batch", relabel(s_shares, o_shares.body), r_shares),
        ("random points", relabel(s_shares, random_points), r_shares),
        ("identities", s_shares, relabel(r_shares, ID * n)),
        ("shares made with another key", relabel(s_shares, other_key), r_shares),
        ("one bank's shares without its masks", relabel(s_shares, unmasked), r_shares),
        ("a fifth of the records replaced", relabel(s_shares, fifth), r_shares),
        ("bytes that are no points", relabel(s_shares, b"\x02" + bytes(32 * n - 1)), r_shares),
    ]
    return batch, [(label, s, r) for label, s, r in rows]


def test_forged_shares_fail_their_canaries(world):
    keys, _ = world
    batch, rows = forgeries(world)
    for label, s_shares, r_shares in rows:
        with pytest.raises(vp.WrongSharesError) as caught:
            vp.finish(s_shares, r_shares, batch.gamma, batch.delta, keys["tessara"][1],
                      batch.canaries)
        text = str(caught.value)
        assert batch.batch_id[:16] in text and "one bank's shares are wrong" in text, label


@pytest.mark.parametrize("count, canaries", [(0, 1), (1, 135), (100_000, 135)])
def test_honest_batches_pass_their_canaries(world, count, canaries):
    keys, stores = world
    rng = random.Random(count)
    senders = [list(BANK[rng.randrange(300)]) if rng.random() < 0.5 else ["YY", str(i)]
               for i in range(count)]
    receivers = [list(BANK[(7 * i) % 300]) for i in range(count)]
    known = [row[0] != "YY" for row in senders]
    s_pub, r_pub = keys["sender"][0], keys["receiver"][0]
    batch = vp.query(senders, receivers, stores["sender"], stores["receiver"],
                     keys["tessara"][0], sender_key=s_pub, receiver_key=r_pub,
                     canaries=canaries, allow_empty=count == 0)
    assert batch.alpha.count == count + canaries and batch.transactions == count
    positions = batch.canaries.positions
    assert positions == sorted(set(positions)) and len(positions) == canaries
    shares = (vp.decrypt(batch.alpha, keys["sender"][1], counterpart=r_pub),
              vp.decrypt(batch.beta, keys["receiver"][1], counterpart=s_pub))
    flags = vp.finish(*shares, batch.gamma, batch.delta, keys["tessara"][1], batch.canaries)
    assert flags == known


def test_a_bank_is_told_only_what_it_needs(world):
    # alpha names the sender bank's key and store, the batch and the receiver bank's key
    # (for the masks); not the receiver's store, not the tessara party. beta likewise.
    keys, stores = world
    batch = vp.query([BANK[0]], [BANK[1]], stores["sender"], stores["receiver"],
                     keys["tessara"][0], sender_key=keys["sender"][0],
                     receiver_key=keys["receiver"][0], canaries=3)
    zero_id, zero_fp = bytes(16), bytes(8)
    a, b = batch.alpha.header, batch.beta.header
    assert (a.sender_store, a.receiver_store) == (stores["sender"].header.id, zero_id)
    assert (b.sender_store, b.receiver_store) == (zero_id, stores["receiver"].header.id)
    assert a.tessara == b.tessara == zero_fp
    assert (a.sender, a.receiver) == (b.sender, b.receiver) == (
        keys["sender"][0].fingerprint_bytes, keys["receiver"][0].fingerprint_bytes)
    assert batch.gamma.header.tessara == keys["tessara"][0].fingerprint_bytes
