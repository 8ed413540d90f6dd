#!/usr/bin/env python3
"""Where the AVX2 variable-base multiplication's time can go, read from the machine code the
release build makes: each kernel of a window of the multiplication (the doubling, the two
conversions, the addition) and the field product and square, with its instruction mix, the
floor its vector operations set on a CPU with three vector ports (Intel's 0, 1 and 5: each
operation takes one of them for a cycle), and llvm-mca's simulation of 100 calls back to back
on the CPU models of machines without IFMA (Skylake and Cascade Lake cores, Zen 2, Zen 3).

A window of the multiplication is four doublings, three conversions to projective form, one
to extended form and one addition, for four points, one per lane; a multiplication is 63
windows, and the table read and the table's build come on top. The sums say how fast these
kernels could make a multiplication: the floor that the benchmarks' per-point figures
compare with.

    python3 bench/port_pressure.py [BUILD_FOLDER]   (default build/release; make port-pressure)
"""

import json
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = "src/ed25519/backend/avx2/four_lanes.cpp"
# Each kernel by the end of its name, and its calls per window.
KERNELS = [
    ("dbl", 4),
    ("to_projective", 3),
    ("to_extended", 1),
    ("add", 1),
    ("madd", 0),
    ("to_cached", 0),
    ("avx2::mul", 0),
    ("avx2::sq", 0),
]
MODELS = ["skylake", "znver2", "znver3"]
WINDOWS = 63
LANES = 4
# Broadcasts are left out: the kernels' come from memory, which takes a load port alone.
VECTOR_ALU = re.compile(r"^vp(add|sub|and|or|xor|srl|sll|mul|cmp|blend|shuf|perm)")


def compile_to_assembly(build: Path, out: Path) -> None:
    """The kernels' source, compiled by the build's own command."""
    commands = json.loads((build / "compile_commands.json").read_text())
    entry = next(e for e in commands if e["file"].endswith(SOURCE))
    argv = [a for a in shlex.split(entry["command"]) if a != "-c"]
    argv[argv.index("-o") + 1] = str(out)
    subprocess.run(argv + ["-S"], cwd=entry["directory"], check=True)


def short_name(demangled: str) -> str:
    head = demangled.replace("(anonymous namespace)::", "").split("(")[0]
    parts = re.sub(r"<.*>", "", head).split("::")
    return "::".join(parts[-2:]) if parts[-2:-1] == ["avx2"] else parts[-1]


def functions(assembly: str) -> dict[str, list[str]]:
    """Each function's instructions, without directives, labels, calls and returns."""
    bodies: dict[str, list[str]] = {}
    current = None
    for line in assembly.splitlines():
        label = re.match(r"^(_Z\S+):$", line)
        if label:
            current = label.group(1)
            bodies[current] = []
            continue
        text = line.strip()
        if current is None or not text:
            continue
        if text.startswith(".size"):
            current = None
        elif not text.startswith(".") and not text.endswith(":"):
            if not re.match(r"^(call|ret|jmp|push|pop|leave)", text):
                bodies[current].append(text)
    names = list(bodies)
    demangled = subprocess.run(
        ["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True
    ).stdout.splitlines()
    return {short_name(d): bodies[n] for n, d in zip(names, demangled)}


def simulated_cycles(mca_tool: str, body_file: Path, model: str) -> float:
    out = subprocess.run(
        [mca_tool, f"-mcpu={model}", "-iterations=100", str(body_file)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return int(re.search(r"Total Cycles:\s*(\d+)", out).group(1)) / 100


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
    mca_tool = shutil.which("llvm-mca-16") or shutil.which("llvm-mca")
    if mca_tool is None:
        print("llvm-mca not found: Debian's llvm-16 has it (scripts/install-deps --tests)")
        return 1
    header = f"{'kernel':<15}{'per window':>11}{'insns':>7}{'vpmuludq':>9}{'other ALU':>10}"
    print(header + f"{'3-port floor':>13}" + "".join(f"{m:>9}" for m in MODELS))
    window = {what: 0.0 for what in ["floor"] + MODELS}
    with tempfile.TemporaryDirectory() as tmp:
        assembly = Path(tmp) / "four_lanes.s"
        compile_to_assembly(build, assembly)
        bodies = functions(assembly.read_text())
        for name, per_window in KERNELS:
            body = bodies[name]
            body_file = Path(tmp) / (name.replace("::", "_") + ".s")
            body_file.write_text("\n".join(body) + "\n")
            muls = sum(1 for i in body if i.startswith("vpmuludq"))
            alu = sum(1 for i in body if VECTOR_ALU.match(i)) - muls
            floor = (muls + alu) / 3
            window["floor"] += per_window * floor
            row = f"{name:<15}{per_window:>11}{len(body):>7}{muls:>9}{alu:>10}{floor:>13.0f}"
            for model in MODELS:
                cycles = simulated_cycles(mca_tool, body_file, model)
                window[model] += per_window * cycles
                row += f"{cycles:>9.0f}"
            print(row)
    print()
    print("cycles of a window's kernels (the table read and build aside):")
    for what, cycles in window.items():
        label = "3-port floor" if what == "floor" else f"llvm-mca {what}"
        per_point = cycles * WINDOWS / LANES
        print(f"  {label:<17} four points a window {cycles:6.0f}, a multiplication a point {per_point:6.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
