#!/usr/bin/env python3
"""Recompute every value in the known-answer files of this folder with plain Python integers.

On the tests' curve model (tests/python/edwards_model.py): the Montgomery ladder of RFC 7748
section 5, Ed25519 key derivation and signing of RFC 8032 section 5.1, and the derivation of
the small-order points from the curve equation. make test runs it (tests/python/test_vectors.py);
by hand, after editing a file:

    python3 tests/vectors/check_vectors.py              # check all files
    python3 tests/vectors/check_vectors.py --low-order  # print the derived low-order table

Needs only the standard library (hashlib for SHA-512).
"""

import hashlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

from edwards_model import (  # noqa: E402 - the tests' one curve model, beside the tests
    BASE, D, IDENTITY, L, P, Point, decode_point, encode_point, inv, mul, sqrt_nonneg,
)


def read_cases(name):
    cases = []
    for line in (HERE / name).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            cases.append(dict(field.split("=", 1) for field in line.split()))
    return cases


def order(point):
    for n in (1, 2, 4, 8):
        if mul(n, point) == IDENTITY:
            return n
    raise ValueError("not a small-order point")


# --- RFC 8032 ---------------------------------------------------------------------------------


def sha512(data):
    return hashlib.sha512(data).digest()


def ed25519_public_key(seed):
    s = bytearray(sha512(seed)[:32])
    s[0] &= 248
    s[31] = (s[31] & 127) | 64
    return encode_point(mul(int.from_bytes(s, "little"), BASE))


def ed25519_sign(seed, message):
    h = sha512(seed)
    s = bytearray(h[:32])
    s[0] &= 248
    s[31] = (s[31] & 127) | 64
    s = int.from_bytes(s, "little")
    public = encode_point(mul(s, BASE))
    r = int.from_bytes(sha512(h[32:] + message), "little") % L
    big_r = encode_point(mul(r, BASE))
    k = int.from_bytes(sha512(big_r + public + message), "little") % L
    return big_r + ((r + k * s) % L).to_bytes(32, "little")


# --- RFC 7748 ---------------------------------------------------------------------------------


def x25519(scalar, u_bytes):
    k = bytearray(scalar)
    k[0] &= 248
    k[31] = (k[31] & 127) | 64
    k = int.from_bytes(k, "little")
    u = (int.from_bytes(u_bytes, "little") & (2**255 - 1)) % P
    x2, z2, x3, z3, swap = 1, 0, u, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        if swap ^ bit:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b, c, d = x2 + z2, x2 - z2, x3 + z3, x3 - z3
        aa, bb, da, cb = a * a, b * b, d * a, c * b
        e = aa - bb
        x3, z3 = (da + cb) ** 2 % P, u * (da - cb) ** 2 % P
        x2, z2 = aa * bb % P, e * (aa + 121665 * e) % P
    if swap:
        x2, z2 = x3, z3
    return (x2 * inv(z2) % P).to_bytes(32, "little")


# --- Low-order points -------------------------------------------------------------------------


def low_order_table():
    """Lines (encoding, canonical, order, form) derived from the curve equation."""
    i = sqrt_nonneg(-1)
    # Order 8: y(2P) = 0 means x^2 = -y^2; with the curve equation d·y^4 + 2·y^2 - 1 = 0.
    roots = [(-1 + sign * sqrt_nonneg(1 + D)) * inv(D) % P for sign in (1, -1)]
    squares = [y2 for y2 in roots if sqrt_nonneg(y2) is not None]
    assert len(squares) == 1
    y0 = sqrt_nonneg(squares[0])
    points = [Point(0, 1), Point(0, P - 1), Point(i, 0), Point(P - i, 0)]
    for y in (y0, P - y0):
        points += sorted([Point(i * y % P, y), Point(P - i * y % P, y)], key=lambda pt: pt.x & 1)
    lines = []
    for point in points:
        x, y = point
        assert (-x * x + y * y - 1 - D * x * x * y * y) % P == 0
        canonical = encode_point(point)
        n = order(point)
        variants = [(y, ""), (y + P, "y+p")] if y + P < 2**255 else [(y, "")]
        signs = [(x & 1, "")] if x else [(0, ""), (1, "sign-bit")]
        for value, form_y in variants:
            for bit, form_s in signs:
                form = ",".join(f for f in (form_y, form_s) if f) or "canonical"
                data = (value | bit << 255).to_bytes(32, "little")
                assert decode_point(data) == point
                lines.append((data.hex(), canonical.hex(), n, form))
    return lines


def disagreements():
    """Every value of the files that the model computes otherwise, as lines of text."""
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: computed {got}, file has {want}")

    for case in read_cases("rfc8032_ed25519.txt"):
        seed = bytes.fromhex(case["secret"])
        check(case["name"] + " public", ed25519_public_key(seed).hex(), case["public"])
        if "signature" in case:
            message = bytes.fromhex(case["message"])
            check(case["name"] + " signature", ed25519_sign(seed, message).hex(), case["signature"])
    for case in read_cases("rfc7748_x25519.txt"):
        out = x25519(bytes.fromhex(case["scalar"]), bytes.fromhex(case["u"]))
        check(case["name"], out.hex(), case["out"])
        u = (int.from_bytes(bytes.fromhex(case["u"]), "little") & (2**255 - 1)) % P
        twist = sqrt_nonneg(u**3 + 486662 * u * u + u) is None
        check(case["name"] + " twist", "yes" if twist else "no", case["twist"])
    wanted = {int(c["iterations"]): c["k"] for c in read_cases("rfc7748_x25519_iterated.txt")}
    k = u = (9).to_bytes(32, "little")
    for n in range(1, max(wanted) + 1):
        k, u = x25519(k, u), k
        if n in wanted:
            check(f"iterated {n}", k.hex(), wanted[n])
    nine = (9).to_bytes(32, "little")
    for case in read_cases("rfc7748_x25519_dh.txt"):
        a, b = bytes.fromhex(case["alice_private"]), bytes.fromhex(case["bob_private"])
        check("alice_public", x25519(a, nine).hex(), case["alice_public"])
        check("bob_public", x25519(b, nine).hex(), case["bob_public"])
        check("shared (a)", x25519(a, bytes.fromhex(case["bob_public"])).hex(), case["shared"])
        check("shared (b)", x25519(b, bytes.fromhex(case["alice_public"])).hex(), case["shared"])
    derived = [
        {"encoding": e, "canonical": c, "order": str(n), "form": f}
        for e, c, n, f in low_order_table()
    ]
    listed = read_cases("edwards25519_low_order.txt")
    for case in derived:
        if case not in listed:
            failures.append(f"low-order table: missing or different: {case}")
    for case in listed:
        if case not in derived:
            failures.append(f"low-order table: not derived: {case}")

    return failures


def main():
    failures = disagreements()
    for failure in failures:
        print(failure)
    print("all values agree" if not failures else f"{len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--low-order"]:
        for e, c, n, f in low_order_table():
            print(f"encoding={e} canonical={c} order={n} form={f}")
        sys.exit(0)
    sys.exit(main())
