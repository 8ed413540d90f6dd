"""A slow, plain-integer model of Edwards25519 used as an oracle by the tests.

Points are affine pairs (x, y) of canonical integers mod p on -x^2 + y^2 = 1 + d x^2 y^2.
Multiplication works in projective coordinates internally only to avoid an inversion per
step; every public function takes and returns affine points. Nothing here is constant time
and nothing is reduced modulo the group order unless a caller asks for it.
"""

from typing import NamedTuple, Optional

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493  # order of the prime subgroup
A = 486662  # Montgomery constant of Curve25519


def inv(a: int) -> int:
    return pow(a, P - 2, P)


D = -121665 * inv(121666) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)  # 2 is a non-square, so 2^((p-1)/4) squares to -1


def is_negative(a: int) -> bool:
    return a % P % 2 == 1


def is_square(a: int) -> bool:
    """Euler's criterion; 0 counts as a square."""
    a %= P
    return a == 0 or pow(a, (P - 1) // 2, P) == 1


def sqrt_nonneg(a: int) -> Optional[int]:
    """The even (non-negative) square root of a, or None when a is not a square."""
    a %= P
    # p = 5 (mod 8): a^((p+3)/8) is a root of a or of -a; in the second case multiply by sqrt(-1).
    r = pow(a, (P + 3) // 8, P)
    if r * r % P != a:
        r = r * SQRT_M1 % P
    if r * r % P != a:
        return None
    return P - r if is_negative(r) else r


class Point(NamedTuple):
    x: int
    y: int


IDENTITY = Point(0, 1)


def on_curve(pt: Point) -> bool:
    x2, y2 = pt.x * pt.x, pt.y * pt.y
    return (-x2 + y2 - 1 - D * x2 * y2) % P == 0


def _x_from_y(y: int, negative: bool) -> Optional[int]:
    x = sqrt_nonneg((y * y - 1) * inv(D * y * y + 1))
    if x is None:
        return None
    return (P - x) % P if negative else x


def decode_point(data: bytes) -> Optional[Point]:
    """Lenient decoding: y is reduced mod p, the sign bit of x = 0 is ignored."""
    assert len(data) == 32
    n = int.from_bytes(data, "little")
    y = (n & (2**255 - 1)) % P
    x = _x_from_y(y, negative=bool(n >> 255))
    return None if x is None else Point(x, y)


def encode_point(pt: Point) -> bytes:
    return (pt.y | (pt.x & 1) << 255).to_bytes(32, "little")


BASE = Point(_x_from_y(4 * inv(5) % P, negative=False), 4 * inv(5) % P)


def neg(pt: Point) -> Point:
    return Point((P - pt.x) % P, pt.y)


# Projective (X : Y : Z) with x = X/Z, y = Y/Z. Unified addition for a = -1 (Bernstein,
# Birkner, Joye, Lange, Peters, "Twisted Edwards curves", 2008); it is complete because d is
# not a square, so it also doubles and handles the identity and small-order points.
def _padd(p1, p2):
    x1, y1, z1 = p1
    x2, y2, z2 = p2
    a = z1 * z2 % P
    b = a * a % P
    c = x1 * x2 % P
    d = y1 * y2 % P
    e = D * c % P * d % P
    f = (b - e) % P
    g = (b + e) % P
    x3 = a * f % P * ((x1 + y1) * (x2 + y2) - c - d) % P
    y3 = a * g % P * (d + c) % P
    return (x3, y3, f * g % P)


def _affine(pp) -> Point:
    zi = inv(pp[2])
    return Point(pp[0] * zi % P, pp[1] * zi % P)


def add(p1: Point, p2: Point) -> Point:
    return _affine(_padd((p1.x, p1.y, 1), (p2.x, p2.y, 1)))


def mul(k: int, pt: Point) -> Point:
    """The integer multiple k·pt by double-and-add, for any k >= 0 (never reduced mod l)."""
    assert k >= 0
    acc = (0, 1, 1)
    base = (pt.x, pt.y, 1)
    for bit in reversed(range(k.bit_length())):
        acc = _padd(acc, acc)
        if (k >> bit) & 1:
            acc = _padd(acc, base)
    return _affine(acc)


def _order8_point() -> Point:
    # 2·(x, y) has y = (x^2 + y^2)/(1 - d x^2 y^2) on this curve, which is 0 (a point of
    # order 4) exactly when y^2 = -x^2; with the curve equation that gives
    # d x^4 - 2 x^2 - 1 = 0, so x^2 = (1 ± sqrt(1 + d))/d.
    s = sqrt_nonneg(1 + D)
    for x2 in ((1 + s) * inv(D) % P, (1 - s) * inv(D) % P):
        x = sqrt_nonneg(x2)
        if x is not None:
            return Point(x, sqrt_nonneg(-x2))
    raise AssertionError("no point of order 8")


# The eight points of order dividing 8, as the multiples 0..7 of one point of order 8:
# identity, order 8, order 4, order 8, order 2 (0, -1), order 8, order 4, order 8.
SMALL_ORDER = [mul(i, _order8_point()) for i in range(8)]


# ---------------------------------------------------------------------------------------
# Elligator 2 (non-square 2), between Representatives (32 bytes) and points.


def elligator_map(r: int) -> int:
    """The Montgomery u-coordinate that the field element r maps to."""
    w = -A * inv(1 + 2 * r * r) % P
    e = w * (w * w + A * w + 1) % P
    return w if is_square(e) else (-w - A) % P


def montgomery_u(pt: Point) -> int:
    return 0 if pt.y == 1 else (1 + pt.y) * inv(1 - pt.y) % P


def from_representative(data: bytes) -> Point:
    assert len(data) == 32
    n = int.from_bytes(data, "little")
    u = elligator_map((n & (2**255 - 1)) % P)
    y = (u - 1) * inv(u + 1) % P
    x = _x_from_y(y, negative=bool(n >> 255))
    assert x is not None, "the map always lands on the curve"
    return Point(x, y)


def to_representative(pt: Point, c: int) -> Optional[bytes]:
    """The Representative chosen by bit c, or None when the point has none.

    The map sends r to u when r^2 = -u/(2(u + A)) (c = 0) or r^2 = -(u + A)/(2u) (c = 1);
    both are squares exactly when -2u(u + A) is a non-zero square. The top bit carries the
    sign of x, which the map loses.
    """
    u = montgomery_u(pt)
    if u == 0 or (u + A) % P == 0:
        return None
    if c == 0:
        r = sqrt_nonneg(-u * inv(2 * (u + A)))
    else:
        r = sqrt_nonneg(-(u + A) * inv(2 * u))
    if r is None:
        return None
    return (r | (pt.x & 1) << 255).to_bytes(32, "little")


def key_bytes(row) -> bytes:
    """What the store hashes for a row: its cells' UTF-8 joined with no separator."""
    return b"".join(cell.encode("utf-8") for cell in row)


def key_scalar(secret: bytes) -> int:
    """A secret key as a multiplier: bit 255 cleared, nothing else."""
    return int.from_bytes(secret, "little") & (2**255 - 1)
