"""Checks the pure-Python Edwards25519 model against published values and its own algebra.

These run without the module: the model is the oracle of the exactness tests, so it has to
be right on its own.
"""

import random

import pytest

import edwards_model as m


def h(text: str) -> bytes:
    return bytes.fromhex(text)


IDENTITY_ENC = h("01" + "00" * 31)
ORDER2_ENC = h("ec" + "ff" * 30 + "7f")
ZERO32 = bytes(32)
WITH_SIGN = h("00" * 31 + "80")


def test_constants_and_base_point():
    assert m.SQRT_M1**2 % m.P == m.P - 1
    assert not m.is_square(m.D)  # what makes the addition law complete
    assert m.on_curve(m.BASE) and not m.is_negative(m.BASE.x)
    assert m.encode_point(m.BASE) == h("58" + "66" * 31)
    assert m.encode_point(m.IDENTITY) == IDENTITY_ENC
    assert m.decode_point(h("58" + "66" * 31)) == m.BASE
    assert m.mul(m.L, m.BASE) == m.IDENTITY
    assert m.mul(0, m.BASE) == m.IDENTITY
    assert m.mul(1, m.BASE) == m.BASE


def test_group_law_agrees_with_repeated_addition():
    pt = m.add(m.mul(12345, m.BASE), m.SMALL_ORDER[3])
    acc = m.IDENTITY
    for k in range(20):
        assert m.mul(k, pt) == acc
        assert m.on_curve(acc)
        acc = m.add(acc, pt)
    assert m.add(pt, m.neg(pt)) == m.IDENTITY


@pytest.mark.parametrize(
    "encoding, expected",
    [
        # 32 zero bytes: y = 0, x = the non-negative root of -1, a point of order 4.
        (ZERO32, m.Point(m.SQRT_M1 if m.SQRT_M1 % 2 == 0 else m.P - m.SQRT_M1, 0)),
        # y = p is not canonical and reduces to y = 0.
        (h("ed" + "ff" * 30 + "7f"), m.decode_point(ZERO32)),
        # x = 0 with the sign bit set: the bit is ignored.
        (h("01" + "00" * 30 + "80"), m.IDENTITY),
        (h("ec" + "ff" * 30 + "ff"), m.Point(0, m.P - 1)),
        (ORDER2_ENC, m.Point(0, m.P - 1)),
        # y = 2 gives no square.
        (h("02" + "00" * 31), None),
    ],
    ids=["zeros", "y=p", "identity-signed", "order2-signed", "order2", "y=2"],
)
def test_decode_point(encoding, expected):
    assert m.decode_point(encoding) == expected


def test_zero_bytes_point_has_order_four_and_reencodes():
    pt = m.decode_point(ZERO32)
    assert m.mul(2, pt) != m.IDENTITY and m.mul(4, pt) == m.IDENTITY
    assert m.encode_point(pt) == ZERO32
    assert m.encode_point(m.decode_point(h("ed" + "ff" * 30 + "7f"))) == ZERO32


def test_small_order_points():
    pts = m.SMALL_ORDER
    assert len(set(pts)) == 8
    assert all(m.on_curve(q) and m.mul(8, q) == m.IDENTITY for q in pts)
    orders = [min(k for k in (1, 2, 4, 8) if m.mul(k, q) == m.IDENTITY) for q in pts]
    assert orders == [1, 8, 4, 8, 2, 8, 4, 8]
    # The familiar encodings of the order-8 points.
    assert {m.encode_point(q) for q in pts} == {
        IDENTITY_ENC,
        ORDER2_ENC,
        ZERO32,
        WITH_SIGN,
        h("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
        h("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
        h("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        h("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
    }


def test_unreduced_multiple_differs_with_small_order_component():
    k = 2**255 - 1
    pt = m.add(m.BASE, m.SMALL_ORDER[1])
    assert m.mul(k, pt) != m.mul(k % m.L, pt)
    assert m.mul(k, m.BASE) == m.mul(k % m.L, m.BASE)


# RFC 9380 hash-to-curve vectors, suite curve25519_XMD:SHA-512_ELL2_NU_: the field element
# u[0] maps to the Montgomery coordinate Q.x.
RFC9380 = [
    (
        0x65D61DFA58CF932CD60F65F24739D1AFE89442E4A3B2E6EA9D65B0865F148901,
        0x1241E151A4DA26769778A6C8AA5A219FF608C6C31BEA49A0558487A102BF6355,
    ),
    (
        0x1393600FD74775F0D19A8EBD282B05349641A8B079C71030BF1BF370C41ACEF9,
        0x25C758D9C7A11A43E72D3DDD7976458330FA9E37F63991457FAC99A70253CFBA,
    ),
    (
        0x3E2240CE35B52E6CE7F2CC4C3E57C03BC1619494256E495DADADB10DCC2675E8,
        0x6C70B60BBEA45867F1E270AF0812137AC64C8931370DAE67A4130141F9BBACB1,
    ),
    (
        0x6719884A782571B55353A8F2946A3E42430F0C769CE85D1A47026D491452B773,
        0x64AAF5AE99E65460BA87F7F3C6871A66C3C5D3E671B33FE723603C0EED7B9922,
    ),
]


@pytest.mark.parametrize("r, u", RFC9380)
def test_elligator_map_matches_rfc9380(r, u):
    assert m.elligator_map(r) == u


P_BYTES = m.P.to_bytes(32, "little")
R1 = h("01" + "00" * 31)
R1_POINT = "5278d545cf9c859bb5ce01dc6c8b8d4e3a02271ca6d529c835e05a64981fcb0c"


@pytest.mark.parametrize(
    "representative, encoding",
    [
        (ZERO32, ORDER2_ENC.hex()),
        (WITH_SIGN, ORDER2_ENC.hex()),
        (P_BYTES, ORDER2_ENC.hex()),
        (R1, R1_POINT),
        (h("01" + "00" * 30 + "80"), R1_POINT[:-2] + "8c"),
        ((m.P - 1).to_bytes(32, "little"), R1_POINT),  # r = -1 maps like r = 1
    ],
    ids=["zero", "zero-signed", "p", "one", "one-signed", "minus-one"],
)
def test_from_representative(representative, encoding):
    assert m.encode_point(m.from_representative(representative)).hex() == encoding


B_REP = {
    0: "4c4eb9ef825cd577702ed4d8f55eb3d139e2ccf0f1ff80a9f6d065fd25f5804b",
    1: "3489d2523e24d6bb0f7514be6289094e619902b813ef892018585e3b1f0f5654",
}


@pytest.mark.parametrize("c", [0, 1])
def test_to_representative(c):
    assert m.to_representative(m.BASE, c).hex() == B_REP[c]
    minus = m.to_representative(m.neg(m.BASE), c)
    assert minus[:31] == h(B_REP[c])[:31] and minus[31] == h(B_REP[c])[31] | 0x80
    for pt in (m.mul(3, m.BASE), m.IDENTITY, m.Point(0, m.P - 1)):
        assert m.to_representative(pt, c) is None


def test_representatives_round_trip():
    rnd = random.Random(7)
    found = 0
    for _ in range(40):
        pt = m.add(m.mul(rnd.randrange(m.L), m.BASE), rnd.choice(m.SMALL_ORDER))
        reps = [m.to_representative(pt, c) for c in (0, 1)]
        if reps[0] is None:
            assert reps[1] is None
            continue
        found += 1
        values = [int.from_bytes(rep, "little") & (2**255 - 1) for rep in reps]
        assert values[0] != values[1]
        assert all(r < m.P and r % 2 == 0 for r in values)
        for rep in reps:
            assert m.from_representative(rep) == pt
    assert 8 <= found <= 32  # about half of all points have one


def test_key_bytes():
    assert m.key_bytes(["ab", "c"]) == m.key_bytes(["a", "bc"]) == b"abc"
    assert m.key_bytes([]) == m.key_bytes([""]) == b""
    assert m.key_bytes(["Zürich"]) == "Zürich".encode()
