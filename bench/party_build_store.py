#!/usr/bin/env python3
"""Peak memory and time of `velmora build-store` on a large Parquet file of account rows.

Writes ROWS rows (bank code, 10-digit account) to a Parquet file in a temporary folder, runs
the installed `velmora build-store` on it as a child process and reports the child's peak
resident memory (ru_maxrss) against the store's size. Goal: at most 2x the store.

    python bench/party_build_store.py --rows 10000000
"""

import argparse
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    args = parser.parse_args()
    velmora = str(pathlib.Path(sys.executable).parent / "velmora")
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as tmp:
        rows = pathlib.Path(tmp) / "accounts.parquet"
        step = 1_000_000
        writer = None
        for start in range(0, args.rows, step):
            stop = min(args.rows, start + step)
            table = pa.table({
                "bank_code": pa.array([f"NL{i % 97:02d}" for i in range(start, stop)]),
                "account": pa.array([f"{i:010d}" for i in range(start, stop)]),
            })
            writer = writer or pq.ParquetWriter(rows, table.schema)
            writer.write_table(table)
        if writer is not None:
            writer.close()
        subprocess.run([velmora, "keygen", str(pathlib.Path(tmp) / "bank")], check=True,
                       stdout=subprocess.DEVNULL)
        store = pathlib.Path(tmp) / "bank.store"
        start = time.perf_counter()
        subprocess.run([velmora, "--quiet", "build-store", "--public-key",
                        str(pathlib.Path(tmp) / "bank.pub"), "--rows", str(rows), "--columns",
                        "bank_code,account", "-o", str(store)], check=True,
                       stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        size = store.stat().st_size
    print(f"velmora build-store, {args.rows} rows from Parquet: {seconds:.1f} s, peak resident "
          f"memory {peak / 1e9:.2f} GB, store {size / 1e9:.2f} GB ({peak / size:.2f}x; goal <= 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
