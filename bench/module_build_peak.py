#!/usr/bin/env python3
"""Peak memory of one velmora.build_okvs call on many rows, beyond what the process held
before it, against the size of the store it returns. Goal: at most 1.3x the store (the
store itself, written once, and what the encoder keeps while it writes it: the peeled list
and the dense masks, 16 bytes per row; the rows' keys and the graph are freed before).

The call holds the interpreter lock throughout, so nothing in Python can sample during it:
the kernel's high-water mark of resident memory (VmHWM) is reset just before the call
(/proc/self/clear_refs) and read after it. Rows are made first, as the bank's own data.

    python bench/module_build_peak.py [--rows 1000000]
"""

import argparse
import gc
import sys

import velmora


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    public_key, _ = velmora.key_gen()
    rows = [[f"DE{i:020d}", "Account Holder"] for i in range(args.rows)]
    velmora.build_okvs(public_key, rows[:1000])  # the worker pool and the allocator warm
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the present resident size
    except OSError as e:
        print(f"cannot reset the high-water mark: {e}", file=sys.stderr)
        return 1
    before = status_kib("VmRSS")
    store = velmora.build_okvs(public_key, rows)
    peak = status_kib("VmHWM")
    rise = (peak - before) * 1024
    print(f"build_okvs, {args.rows} rows: peak resident memory beyond the rows "
          f"{rise / 1e6:.1f} MB; store {len(store) / 1e6:.1f} MB "
          f"({rise / len(store):.2f}x; goal <= 1.3x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
