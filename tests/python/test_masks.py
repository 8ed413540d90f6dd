"""The zero-sum masks of the banks' shares through velmora_party._native: the two masked shares
of a record add up to the module's plain shares, and bad keys and lengths are refused."""

import random

import pytest

import edwards_model as m
import velmora
from velmora_party import CorruptInputError, _native

BATCH = bytes(range(16))


def masked(points, key, own, peer, side, batch=BATCH):
    out = bytearray(len(points))
    _native.decrypt_masked(points, key, own[1], peer[0], side, batch, out)
    return bytes(out)


def test_masked_shares_add_up_to_the_plain_shares():
    rng = random.Random(7)
    sender, receiver = velmora.key_gen(), velmora.key_gen()
    sender_masks, receiver_masks = _native.mask_key_gen(), _native.mask_key_gen()
    assert _native.mask_public_key(sender_masks[1]) == sender_masks[0]
    # 40 records: a full chunk and a short one; alpha points with a small-order component.
    alpha = b"".join(m.encode_point(m.add(m.mul(rng.randrange(1, m.L), m.BASE),
                                          m.SMALL_ORDER[i % 8])) for i in range(40))
    beta = b"".join(m.encode_point(m.mul(rng.randrange(1, m.L), m.BASE)) for _ in range(40))
    s_masked = masked(memoryview(alpha), sender[1], sender_masks, receiver_masks, 1)
    r_masked = masked(bytearray(beta), receiver[1], receiver_masks, sender_masks, 2)
    s_plain = velmora.decrypt(alpha, sender[1])
    r_plain = velmora.decrypt(beta, receiver[1])
    for i in range(0, len(alpha), 32):
        piece = slice(i, i + 32)
        assert s_masked[piece] != s_plain[piece] and r_masked[piece] != r_plain[piece]
        total = m.add(m.decode_point(s_masked[piece]), m.decode_point(r_masked[piece]))
        plain = m.add(m.decode_point(s_plain[piece]), m.decode_point(r_plain[piece]))
        assert m.encode_point(total) == m.encode_point(plain)


def test_bad_keys_lengths_and_sides_are_refused():
    key = velmora.key_gen()[1]
    own, peer = _native.mask_key_gen(), _native.mask_key_gen()
    points = m.encode_point(m.BASE)
    out = bytearray(32)
    for secret, mask, peer_public, side, batch, message in [
        (key, own[1][:31], peer[0], 1, BATCH, "a mask secret key must be 32 bytes"),
        (key, own[1], peer[0] + b"\0", 1, BATCH, "a mask public key must be 32 bytes"),
        (key, own[1], peer[0], 1, BATCH[:15], "a batch id must be 16 bytes"),
        (key[:16], own[1], peer[0], 1, BATCH, "a secret key must be 32 bytes"),
        (key, own[1], peer[0], 3, BATCH, "side is 1"),
    ]:
        with pytest.raises(ValueError, match=message):
            _native.decrypt_masked(points, secret, mask, peer_public, side, batch, out)
    with pytest.raises(ValueError, match="a mask secret key must be 32 bytes"):
        _native.mask_public_key(b"\1" * 33)
    # u = 1 has order 4 on the curve: its shared secret is all zeros.
    small_order = b"\1" + bytes(31)
    with pytest.raises(CorruptInputError, match="The counterpart bank's mask key is not usable."):
        _native.decrypt_masked(points, key, own[1], small_order, 1, BATCH, out)
    with pytest.raises(CorruptInputError, match="an output of 31 bytes"):
        _native.decrypt_masked(points, key, own[1], peer[0], 2, BATCH, bytearray(31))
