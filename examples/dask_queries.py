#!/usr/bin/env python3
"""The query phase of the three-party protocol on a Dask cluster with the parties' toolkit
(velmora_party), checked against one process.

The tessara party cuts its transactions into partitions; each partition is a batch of its
own. On the workers, each partition's queries are made in one native pass against the two
banks' stores, which are scattered to every worker once. Each bank decrypts the alpha (or
beta) of every partition, and the tessara party finishes them; the flags are joined in
partition order. Every task checks the checksums of the blobs it is given, and any error is
a VelmoraError that names the partition: it pickles like any exception, so a bad partition
fails its task at once instead of hanging the run. The program exits with status 1 unless
the flags equal those of one process and the known answer.

    python examples/dask_queries.py --transactions 100000 --partitions 8 --workers 2
    python examples/dask_queries.py --scheduler tcp://10.0.0.5:8786 --transactions 1000000

Without --scheduler the program starts a LocalCluster of --workers worker processes on this
machine. Every worker needs velmora (with velmora_party), and the same Python and Dask
versions as the program. No secret key is sent with a task: the tasks that need one load it
from its key file on the worker, so with --scheduler the workers must see the folder named
by --key-directory (where the program saves the parties' key files).
"""

import argparse
import os
import sys
import tempfile
import time

import pyarrow as pa
import velmora_party as vp
from distributed import Client, LocalCluster
from velmora_party.partitions import (component_of, decrypt_partition, finish_partition,
                                      query_partition)

from three_party import SampleData

SENDER = ["sender_iban", "sender_name"]
RECEIVER = ["receiver_iban", "receiver_name"]


def partition_bounds(count, partitions):
    """(start, stop) of up to `partitions` contiguous, non-empty slices covering range(count)."""
    parts = max(1, min(partitions, count))
    return [(count * i // parts, count * (i + 1) // parts) for i in range(parts)]


def make_keys(directory):
    """Each party's key pair: {name: (public key, path of its secret key file)}. The secret
    keys are saved in directory (mode 0600), from which the tasks that need one load it: a
    secret key is never sent with a task. In a deployment each party runs its own steps on
    its own cluster, whose workers read its key file from their own disks."""
    keys = {}
    folder = tempfile.mkdtemp(prefix="parties-", dir=directory)
    for name in ("sender", "receiver", "tessara"):
        public, secret = vp.keygen()
        path = os.path.join(folder, f"{name}.key")
        secret.save(path)
        secret.wipe()
        keys[name] = (public, path)
    return keys


def tessara_queries(client, transactions, sender_store, receiver_store, keys, partitions):
    """One batch per partition, computed on the cluster; futures in partition order."""
    # Every worker gets one copy of each store; the tasks that name these futures use it.
    # hash=False and pure=False: every call draws fresh randomness.
    stores = client.scatter([sender_store, receiver_store], broadcast=True, hash=False)
    bounds = partition_bounds(transactions.num_rows, partitions)
    tables = client.scatter([transactions.slice(a, b - a) for a, b in bounds], hash=False)
    public = [keys[name][0] for name in ("tessara", "sender", "receiver")]
    # --transactions 0 makes one batch of canaries alone, which the example allows.
    return [client.submit(query_partition, i, t, SENDER, RECEIVER, *stores, *public,
                          allow_empty=True, pure=False)
            for i, t in enumerate(tables)]


def bank_decrypt(client, batches, role, key_file, counterpart):
    """A bank's decrypt of its component of every partition (role "alpha" or "beta"), with
    its key loaded on the workers from key_file and the other bank's public key."""
    components = [client.submit(component_of, b, role, pure=False) for b in batches]
    return [client.submit(decrypt_partition, i, c, key_file, counterpart, pure=False)
            for i, c in enumerate(components)]


def on_cluster(client, transactions, sender_store, receiver_store, keys, partitions,
               report=None):
    """The whole query phase on the cluster: one flag per transaction, in order."""
    report = report or (lambda label, seconds: None)
    start = time.perf_counter()
    batches = tessara_queries(client, transactions, sender_store, receiver_store, keys,
                              partitions)
    # In a deployment each bank runs this step on its own cluster, with its own key.
    sender_shares = bank_decrypt(client, batches, "alpha", keys["sender"][1],
                                 keys["receiver"][0])
    receiver_shares = bank_decrypt(client, batches, "beta", keys["receiver"][1],
                                   keys["sender"][0])
    flags = [client.submit(finish_partition, i, b, s, r, keys["tessara"][1], pure=False)
             for i, (b, s, r) in enumerate(zip(batches, sender_shares, receiver_shares))]
    result = [flag for part in client.gather(flags) for flag in part]
    report("query, decrypt and finish", time.perf_counter() - start)
    return result


def single_process(transactions, sender_store, receiver_store, keys, report=None):
    """The same steps in this process, for comparison."""
    (sender_pk, sender_file), (receiver_pk, receiver_file), (tessara_pk, tessara_file) = (
        keys[name] for name in ("sender", "receiver", "tessara"))
    report = report or (lambda label, seconds: None)
    start = time.perf_counter()
    batch = vp.query(transactions, transactions, sender_store, receiver_store, tessara_pk,
                     SENDER, RECEIVER, sender_key=sender_pk, receiver_key=receiver_pk,
                     allow_empty=True)
    shares = (vp.decrypt(batch.alpha, vp.load_secret_key(sender_file), counterpart=receiver_pk),
              vp.decrypt(batch.beta, vp.load_secret_key(receiver_file), counterpart=sender_pk))
    flags = vp.finish(*shares, batch.gamma, batch.delta, vp.load_secret_key(tessara_file),
                      batch.canaries)
    report("query, decrypt and finish", time.perf_counter() - start)
    return flags


def sample(seed, bank_rows, count):
    """Two banks' rows (account number, holder) and a table of transactions, with the known
    flags from plain set membership."""
    data = SampleData(seed)
    banks = [[row[:2] for row in data.bank(bank_rows)] for _ in range(2)]
    pairs = [(data.party_row(banks[0])[:2], data.party_row(banks[1])[:2]) for _ in range(count)]
    columns = {name: [pair[side][cell] for pair in pairs]
               for side, names in enumerate((SENDER, RECEIVER)) for cell, name in enumerate(names)}
    table = pa.table({k: pa.array(v, type=pa.string()) for k, v in columns.items()})
    held = [{tuple(row) for row in bank} for bank in banks]
    known = [tuple(s) in held[0] and tuple(r) in held[1] for s, r in pairs]
    return banks, table, known


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bank-rows", type=int, default=2000, help="account rows per bank")
    parser.add_argument("--transactions", type=int, default=20000, help="transactions")
    parser.add_argument("--partitions", type=int, default=8, help="partitions of the batch")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the local cluster (without --scheduler)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample data generator")
    parser.add_argument("--key-directory",
                        help="folder for the parties' key files, which the workers read "
                        "(default: a temporary folder on this machine)")
    args = parser.parse_args()
    if args.bank_rows < 1 or args.transactions < 0 or args.partitions < 1 or args.workers < 1:
        parser.error("needs at least one bank row, partition and worker")

    banks, transactions, known = sample(args.seed, args.bank_rows, args.transactions)
    n = transactions.num_rows
    key_directory = tempfile.TemporaryDirectory(prefix="velmora-keys-", dir=args.key_directory)
    keys = make_keys(key_directory.name)
    sender_store = vp.build_store(keys["sender"][0], banks[0])
    receiver_store = vp.build_store(keys["receiver"][0], banks[1])
    print(f"Sample data (seed {args.seed}): {args.bank_rows} rows per bank, {n} transactions, "
          f"{len(partition_bounds(n, args.partitions))} partitions")

    def report(label, seconds):
        rate = n / seconds if seconds > 0 else float("inf")
        print(f"  {label:<42} {seconds * 1000:9.1f} ms {rate:12,.0f} records/s")

    print("One process:")
    expected = single_process(transactions, sender_store, receiver_store, keys, report)
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        workers = len(client.scheduler_info()["workers"])
        print(f"Dask cluster ({workers} workers at {client.scheduler.address}):")
        flags = on_cluster(client, transactions, sender_store, receiver_store, keys,
                           args.partitions, report)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        key_directory.cleanup()

    if flags != expected:
        differ = [i for i, (a, b) in enumerate(zip(flags, expected)) if a != b]
        print(f"FAILED: {len(flags)} flags on the cluster, {len(expected)} in one process; "
              f"first differences at {differ[:5]}")
        return 1
    if flags != known:
        print("FAILED: the flags differ from the known answer")
        return 1
    print(f"OK: all {n} flags equal those of one process and the known answer "
          f"({sum(flags)} matches)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
