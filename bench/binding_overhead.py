#!/usr/bin/env python3
"""What the Python binding costs apart from the cryptography: calls that do no curve work
(argument binding, the bytes checks, building the results), and converting a rows parameter,
per row.

Two measures:
- time (the default): each figure is the best of --repeat timings, beside a call of the
  builtin isinstance() timed in the same run as an anchor, so that figures of runs on a busy
  machine can be compared by their ratio;
- --instructions: the instructions the figure's statement executes, counted by valgrind's
  callgrind as the difference between a run of --calls statements (or, per row, one call on
  --rows rows) and a run of none, with a fixed hash seed. The count does not depend on the
  load of the machine.

    python bench/binding_overhead.py [--repeat 9]
    python bench/binding_overhead.py --instructions [--calls 50000] [--rows 10000]
"""

import argparse
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import velmora

# label -> statement; the per-row figure is computed separately below.
PER_CALL = {
    "isinstance(b'', bytes) (anchor)": "isinstance(b'', bytes)",
    "randomize(b'')": "velmora.randomize(b'')",
    "combine(b'', b'')": "velmora.combine(b'', b'')",
    "combine(sender_ciphertexts=b'', receiver_ciphertexts=b'')":
        "velmora.combine(sender_ciphertexts=b'', receiver_ciphertexts=b'')",
    "decrypt(b'', sk)": "velmora.decrypt(b'', sk)",
    "finish(b'', b'', b'', b'', sk)": "velmora.finish(b'', b'', b'', b'', sk)",
}
PER_ROW_LABEL = "initiate_queries, per row of four cells (conversion only)"
# Rows are converted before anything else; with no receiver rows there is no record, so the
# difference from a call with no rows at all is the conversion of the sender rows.
PER_ROW = "velmora.initiate_queries(rows, no_rows, store, store, pk)"


def namespace(rows):
    public_key, secret_key = velmora.key_gen()
    return {
        "velmora": velmora,
        "pk": public_key,
        "sk": secret_key,
        "store": velmora.build_okvs(public_key, []),
        "rows": [[f"NL{i:016d}", "Anna de Vries", "Amsterdam", "1970-01-01"] for i in range(rows)],
        "no_rows": [],
    }


def module_abi():
    return "abi3" if velmora.__file__.endswith(".abi3.so") else sysconfig.get_config_var("SOABI")


def timed(args):
    names = namespace(args.rows)

    def best(statement, number):
        runs = timeit.repeat(statement, number=number, repeat=args.repeat, globals=names)
        return min(runs) / number

    print(f"Python {sys.version.split()[0]}, module {module_abi()}: time, best of {args.repeat}")
    anchor = None
    for label, statement in PER_CALL.items():
        seconds = best(statement, args.calls)
        anchor = anchor or seconds
        print(f"  {label:<60} {seconds * 1e9:8.1f} ns  {seconds / anchor:6.1f} x anchor")
    empty = best(PER_ROW.replace("(rows,", "(no_rows,"), 200)
    per_row = (best(PER_ROW, 1) - empty) / args.rows
    print(f"  {PER_ROW_LABEL:<60} {per_row * 1e9:8.1f} ns  {per_row / anchor:6.1f} x anchor")


def loop(args):
    """Runs one statement --calls times (or PER_ROW once on --rows rows) and nothing else."""
    names = namespace(args.rows)
    code = compile(f"for _ in range({args.calls}):\n    {args.loop}\n", "<loop>", "exec")
    exec(code, names)


def instructions_of(args, statement, calls, rows):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
             os.path.abspath(__file__), "--loop", statement, "--calls", str(calls),
             "--rows", str(rows)],
            check=True, capture_output=True, env=dict(os.environ, PYTHONHASHSEED="0"))
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def counted(args):
    print(f"Python {sys.version.split()[0]}, module {module_abi()}: instructions (callgrind)")
    base = instructions_of(args, "pass", args.calls, 0)
    for label, statement in PER_CALL.items():
        count = (instructions_of(args, statement, args.calls, 0) - base) / args.calls
        print(f"  {label:<60} {count:10.0f} instructions per call")
    empty = instructions_of(args, PER_ROW, 1, 0)
    per_row = (instructions_of(args, PER_ROW, 1, args.rows) - empty) / args.rows
    print(f"  {PER_ROW_LABEL:<60} {per_row:10.0f} instructions per row")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9, help="timings per figure; the best counts")
    parser.add_argument("--calls", type=int, help="calls per figure (default 200000 timed, 50000 counted)")
    parser.add_argument("--rows", type=int, help="rows of the per-row figure (default 100000 timed, 10000 counted)")
    parser.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    parser.add_argument("--loop", help=argparse.SUPPRESS)
    args = parser.parse_args()
    counting = args.instructions or args.loop is not None
    args.calls = args.calls if args.calls is not None else (50_000 if counting else 200_000)
    args.rows = args.rows if args.rows is not None else (10_000 if counting else 100_000)
    if args.loop is not None:
        loop(args)
    elif args.instructions:
        counted(args)
    else:
        timed(args)


if __name__ == "__main__":
    main()
