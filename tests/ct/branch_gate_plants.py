#!/usr/bin/env python3
"""The check of the branch gate: leaks planted in copies of the constant-time sources, compiled
with the very command that built the shipped object, must each be reported by the gate.

Each plant is a file, a line of it to insert after, and the planted lines: a branch on a secret
digit, limb, bit or lane mask, as a careless change would bring in. A plant in a header names the
source that is compiled with the planted copy (one plant per backend for code that every backend
shares). A plant whose anchor is no longer in its file fails the check (update the anchor with
the code it follows).

Usage: branch_gate_plants.py RULES BUILD_DIR
  BUILD_DIR holds the shipped build's compile_commands.json.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import branch_gate  # noqa: E402

# (what, source file, the line the plant follows, the planted lines[, the source compiled with a
# planted header])
SCHEDULE = "src/ed25519/scalar_mul/variable_base.hpp"
SCHEDULE_ANCHOR = "    build_in(r, [&] { return b.to_extended(sum); });"
SCHEDULE_PLANT = ("    if (reinterpret_cast<const signed char*>(&digits)[i] == 0) {\n"
                  "      continue;\n    }")
PLANTS = [
    ("a branch on a digit in the variable-base schedule, portable", SCHEDULE, SCHEDULE_ANCHOR,
     SCHEDULE_PLANT, "src/ed25519/backend/portable/variable_base.cpp"),
    ("a branch on a digit in the variable-base schedule, IFMA single", SCHEDULE, SCHEDULE_ANCHOR,
     SCHEDULE_PLANT, "src/ed25519/backend/ifma/single.cpp"),
    ("a branch on a digit in the variable-base schedule, IFMA eight lanes", SCHEDULE,
     SCHEDULE_ANCHOR, SCHEDULE_PLANT, "src/ed25519/backend/ifma/eight_lanes.cpp"),
    ("a branch on a digit in the variable-base schedule, AVX2", SCHEDULE, SCHEDULE_ANCHOR,
     SCHEDULE_PLANT, "src/ed25519/backend/avx2/four_lanes.cpp"),
    ("a branch on a digit in the fixed-base schedule, portable",
     "src/ed25519/scalar_mul/fixed_base.hpp",
     "    digit = b.digit(digits, i);",
     "    if (digit == 0) {\n      continue;\n    }",
     "src/ed25519/backend/portable/fixed_base.cpp"),
    ("a branch on a digit in the portable table lookup", "src/ed25519/formulas.hpp",
     "  static Pair matches(std::uint64_t magnitude, int j) {",
     "    if (magnitude == 0) {\n      return Pair{};\n    }",
     "src/ed25519/backend/portable/variable_base.cpp"),
    ("a branch on a lane mask in the IFMA eight-lane table lookup",
     "src/ed25519/backend/ifma/eight_lanes.cpp",
     "  VELMORA_IFMA_POLICY static void take(Cached8& acc, const Cached8& entry, __mmask8 mask) {",
     "    if (mask == 0) {\n      return;\n    }"),
    ("a branch on a lane mask in the AVX2 table lookup",
     "src/ed25519/backend/avx2/four_lanes.cpp",
     "      acc.l[k] = limb;",
     "      if (masks.entry[0][0] == 0) {\n        return;\n      }"),
    ("a branch on a bit in the field code", "src/ed25519/field.cpp",
     "Fe fe_cneg(const Fe& a, std::uint64_t bit) {",
     "  if (bit != 0) {\n    return fe_neg(a);\n  }"),
    ("a branch on a limb in the point code", "src/ed25519/point.cpp",
     "ExtendedPoint point_double(const ExtendedPoint& a) {",
     "  if ((a.X.v[0] & 1) != 0) {\n    return point_neg(a);\n  }"),
    ("a branch on the choice bit in the conversion to a Representative",
     "src/point_conversion/point_conversion.cpp",
     "  const Fe& z = inv_sqrt.root;",
     "  if (choices.choice != 0) {\n    return Conversion{};\n  }"),
    ("a branch on a scalar byte in the encryption", "src/ciphertexts/elgamal.cpp",
     "      k[j] = random_scalar();",
     "      if ((k[j].bytes[0] & 1) != 0) {\n        continue;\n      }"),
    ("a branch on a key byte in the scalar code", "src/group/scalar.cpp",
     "  k.bytes[kScalarBytes - 1] &= 0x7f;",
     "  if (k.bytes[0] == 0) {\n    ct::wipe(k.bytes.data(), 1);\n  }"),
    ("a branch on a mask scalar byte in the share masks", "src/protocol/masks.cpp",
     "      ct::mark_secret(z.bytes.data(), z.bytes.size());",
     "      if (z.bytes[0] == 0) {\n        ct::wipe(z.bytes.data(), 1);\n      }"),
]


def short_name(name: str) -> str:
    """velmora::f for velmora::f(...), void velmora::(anonymous namespace)::g<...>(...) and such."""
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"^\w+ (?=velmora::)", "", name)
    depth, out = 0, ""
    for ch in name:
        if ch in "<(":
            if depth == 0 and out:
                return out
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out += ch
    return out


def compile_command(commands: list, source: str) -> list:
    for entry in commands:
        if os.path.realpath(entry["file"]) == os.path.realpath(source):
            if "arguments" in entry:
                return list(entry["arguments"]), entry["directory"]
            return shlex.split(entry["command"]), entry["directory"]
    raise SystemExit(f"branch_gate_plants: {source} is not in compile_commands.json")


def planted_object(root: str, commands: list, plant, scratch: str) -> str:
    what, path, anchor, lines = plant[:4]
    planted = os.path.join(root, path)
    # Each plant in a folder of its own: several plant the same header.
    scratch = os.path.join(scratch, str(PLANTS.index(plant)))
    with open(planted, encoding="utf-8") as f:
        text = f.read().split("\n")
    matches = [i for i, line in enumerate(text) if line == anchor]
    if len(matches) != 1:
        raise SystemExit(f"branch_gate_plants: the anchor of '{what}' is {len(matches)} times in "
                         f"{path}: {anchor!r}")
    text[matches[0] + 1:matches[0] + 1] = lines.split("\n")
    copy = os.path.join(scratch, path)
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with open(copy, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    if len(plant) > 4:
        # The planted header is found first: quoted includes search -iquote folders before -I.
        source = os.path.join(root, plant[4])
        compiled = source
        extra = ["-iquote", os.path.join(scratch, "src")]
    else:
        source = planted
        compiled = copy
        extra = []
    argv, directory = compile_command(commands, source)
    obj = copy + "." + os.path.basename(source) + ".o"
    out = []
    skip = False
    for arg in argv:
        if skip:
            skip = False
            continue
        if arg == "-o":
            out += ["-o", obj]
            skip = True
        elif arg == "-c":
            continue
        elif os.path.realpath(os.path.join(directory, arg)) == os.path.realpath(source):
            continue
        else:
            out.append(arg)
    out[1:1] = extra
    out += ["-c", compiled]
    built = subprocess.run(out, cwd=directory, capture_output=True, text=True)
    if built.returncode != 0:
        raise SystemExit(f"{built.stderr}branch_gate_plants: '{what}' no longer compiles in "
                         f"{path}: update the plant with the code it goes into")
    return obj


def main(argv: list) -> int:
    if len(argv) != 3:
        print(__doc__)
        return 2
    rules = branch_gate.read_rules(argv[1])
    build = argv[2]
    root = os.path.dirname(os.path.dirname(HERE))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    caught = 0
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        objects = pool.map(lambda p: planted_object(root, commands, p, scratch), PLANTS)
        for plant, obj in zip(PLANTS, objects):
            reports = [r for fn in branch_gate.disassemble(obj)
                       if not fn.name.endswith("[clone .cold]")
                       and not rules.matches("public", fn.name)
                       for r in branch_gate.analyse(fn, rules)]
            if reports:
                caught += 1
                r = reports[0]
                print(f"planted {plant[0]}: caught ({short_name(r.function)}: {r.why})")
            else:
                print(f"planted {plant[0]}: NOT caught")
    print(f"branch gate plants: {len(PLANTS)} planted, {caught} caught")
    return 0 if caught == len(PLANTS) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
