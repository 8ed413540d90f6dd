#!/usr/bin/env python3
"""Statistical timing test of the installed module, in the manner of dudect (Reparaz, Balasch
and Verbauwhede, "Dude, is my code constant time?", 2017).

Each operation is timed call by call, in one of two classes drawn at random per call: a fixed
secret key, or a fresh random key. Welch's t-test compares the two classes' times, on all of
them and on the times below a series of percentiles (cropping, as dudect does, to take out the
interruptions of a shared machine). A key-dependent timing shows as a |t| that grows with the
number of measurements; |t| >= 4.5 fails.

  decrypt   one point, the bank key fixed or random
  finish    one record, the tessara key fixed or random
  key_gen   takes no key: its measurements are classed by the secret key it returns (Hamming
            weight below or above the median, and count of zero hexadecimal digits below or
            above the median), which any dependence of its time on the key shows in

Before those, a planted leak, an early-exit comparison of a 32-byte secret compiled for this
test only, runs through the same measurement and must give |t| well above the threshold, or the
test has lost its power.

Usage: dudect_timing.py [--measurements N] [--plant-measurements N] [--seed S]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import math
import os
import random
import subprocess
import sys
import tempfile
import time

THRESHOLD = 4.5
PLANT_MINIMUM = 10.0     # dudect's "definitely not constant time"
BATCH = 10_000
PERCENTILES = [1 - 0.5 ** (k / 2) for k in range(1, 13)]   # 0.29 .. 0.98


class Welch:
    """Running means and variances of two classes (Welford), and their t statistic."""

    def __init__(self):
        self.n = [0, 0]
        self.mean = [0.0, 0.0]
        self.m2 = [0.0, 0.0]

    def add(self, cls: int, x: float):
        self.n[cls] += 1
        d = x - self.mean[cls]
        self.mean[cls] += d / self.n[cls]
        self.m2[cls] += d * (x - self.mean[cls])

    def t(self) -> float:
        if min(self.n) < 2:
            return 0.0
        v0 = self.m2[0] / (self.n[0] - 1)
        v1 = self.m2[1] / (self.n[1] - 1)
        se = math.sqrt(v0 / self.n[0] + v1 / self.n[1])
        return 0.0 if se == 0 else (self.mean[0] - self.mean[1]) / se


class Test:
    """One t-test on all measurements and one per cropping percentile."""

    def __init__(self, name: str):
        self.name = name
        self.cuts = None
        self.tests = None

    def feed(self, classes, times):
        if self.cuts is None:
            # The percentiles of the first batch set the crops, as in dudect.
            ordered = sorted(times)
            self.cuts = [ordered[int(p * len(ordered))] for p in PERCENTILES]
            self.tests = [Welch() for _ in range(len(self.cuts) + 1)]
        raw = self.tests[0]
        for cls, x in zip(classes, times):
            raw.add(cls, x)
            for cut, test in zip(self.cuts, self.tests[1:]):
                if x < cut:
                    test.add(cls, x)

    def worst(self) -> tuple:
        """(|t|, label) of the largest |t| among the raw and the cropped tests."""
        labels = ["all"] + [f"below {p:.0%}" for p in PERCENTILES]
        return max((abs(t.t()), label) for t, label in zip(self.tests, labels))

    def count(self) -> int:
        return sum(self.tests[0].n)


def measure(call, make_args, classify, n: int, tests: list, rng: random.Random, label: str):
    """Times call(*make_args(cls)) n times, cls drawn at random per call; classify(cls,
    result) gives each measurement's class for every test (one class per test)."""
    clock = time.perf_counter_ns
    started = time.monotonic()
    done = 0
    while done < n:
        count = min(BATCH, n - done)
        classes = [rng.getrandbits(1) for _ in range(count)]
        args = [make_args(c) for c in classes]
        times = [0] * count
        results = [None] * count
        gc.disable()
        try:
            for i in range(count):
                a = args[i]
                t0 = clock()
                r = call(*a)
                t1 = clock()
                times[i] = t1 - t0
                results[i] = r
        finally:
            gc.enable()
        for k, test in enumerate(tests):
            test.feed([classify(k, c, r) for c, r in zip(classes, results)], times)
        done += count
        if done % (10 * BATCH) == 0 or done == n:
            worst = max(t.worst()[0] for t in tests)
            print(f"  {label}: {done} measurements, max |t| = {worst:.2f} "
                  f"({time.monotonic() - started:.0f} s)", flush=True)


def fresh(data: bytes) -> bytes:
    """A new bytes object with the same contents, so both classes pass fresh objects."""
    return bytes(bytearray(data))


def leaky_library(directory: str):
    """An early-exit comparison, the planted leak, built for this test only."""
    source = os.path.join(directory, "leaky.c")
    library = os.path.join(directory, "leaky.so")
    with open(source, "w", encoding="utf-8") as f:
        f.write("#include <stddef.h>\n"
                "int leaky_equal(const unsigned char* a, const unsigned char* b, size_t n) {\n"
                "  for (size_t i = 0; i < n; ++i) {\n"
                "    if (a[i] != b[i]) return 0;  /* planted: exits at the first difference */\n"
                "  }\n"
                "  return 1;\n"
                "}\n")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    lib = ctypes.CDLL(library)
    lib.leaky_equal.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.leaky_equal.restype = ctypes.c_int
    return lib.leaky_equal


SUMMARY = []


def report(name: str, tests: list, limit: float, above: bool) -> bool:
    ok = True
    SUMMARY.append(f"{name} |t| {max(test.worst()[0] for test in tests):.1f}")
    for test in tests:
        t, where = test.worst()
        passed = t >= limit if above else t < limit
        ok &= passed
        verdict = "ok" if passed else "FAILED"
        relation = ">=" if above else "<"
        print(f"{name} [{test.name}]: max |t| = {t:.2f} ({where}) over {test.count()} "
              f"measurements, must be {relation} {limit}: {verdict}")
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--measurements", type=int, default=1_000_000)
    parser.add_argument("--plant-measurements", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().getrandbits(32)
    print(f"dudect: seed {seed}, {args.measurements} measurements per operation")
    rng = random.Random(seed)

    import velmora

    ok = True
    # The planted leak first: a harness that cannot see it would pass anything.
    with tempfile.TemporaryDirectory() as directory:
        leaky_equal = leaky_library(directory)
        reference = bytes(rng.getrandbits(8) for _ in range(32))
        tests = [Test("equal secret vs random")]
        measure(leaky_equal,
                lambda c: (fresh(reference) if c == 0 else rng.randbytes(32), reference, 32),
                lambda k, c, r: c, args.plant_measurements, tests, rng, "planted leak")
        ok &= report("planted leak", tests, PLANT_MINIMUM, above=True)

    # Inputs: valid points from key pairs; one fixed key per operation.
    points = [velmora.key_gen()[0] for _ in range(4)]
    fixed_key = velmora.key_gen()[1]

    tests = [Test("fixed vs random key")]
    measure(velmora.decrypt,
            lambda c: (fresh(points[0]), fresh(fixed_key) if c == 0 else rng.randbytes(32)),
            lambda k, c, r: c, args.measurements, tests, rng, "decrypt")
    ok &= report("decrypt", tests, THRESHOLD, above=False)

    tests = [Test("fixed vs random key")]
    measure(velmora.finish,
            lambda c: (fresh(points[0]), fresh(points[1]), fresh(points[2]), fresh(points[3]),
                       fresh(fixed_key) if c == 0 else rng.randbytes(32)),
            lambda k, c, r: c, args.measurements, tests, rng, "finish")
    ok &= report("finish", tests, THRESHOLD, above=False)

    # key_gen: classes from the key it returns, split near the medians of a uniform scalar
    # below l: Hamming weight 126, zero hexadecimal digits 5 of 64.
    def key_class(k: int, _: int, result) -> int:
        key = int.from_bytes(result[1], "little")
        if k == 0:
            return int(bin(key).count("1") >= 127)
        return int(sum(1 for i in range(64) if (key >> (4 * i)) & 15 == 0) >= 5)

    tests = [Test("Hamming weight of the key"), Test("zero digits of the key")]
    measure(velmora.key_gen, lambda c: (), key_class, args.measurements, tests, rng, "key_gen")
    ok &= report("key_gen", tests, THRESHOLD, above=False)

    print(f"dudect: {', '.join(SUMMARY)} ({args.measurements} measurements each, "
          f"{args.plant_measurements} for the plant): " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
