#!/usr/bin/env python3
"""The query phase of the three-party protocol on a Dask cluster, checked against one process.

The tessara party cuts its transactions into partitions. On the workers of a Dask cluster,
each partition runs initiate_queries, two randomize calls and combine against the two banks'
stores; the stores are scattered to every worker once and each task reads its worker's copy.
The partitions' component blobs are joined in partition order, so each bank receives one blob
as in the single-process run; each bank cuts its blob into its own partitions for decrypt,
and the tessara party does the same for finish. The program also runs the same data through
one process and exits with status 1 unless both give the same flags, record for record, and
these equal the known answer.

    python examples/dask_queries.py --transactions 100000 --partitions 8 --workers 2
    python examples/dask_queries.py --scheduler tcp://10.0.0.5:8786 --transactions 1000000

Without --scheduler the program starts a LocalCluster of --workers worker processes on this
machine. Every worker needs the velmora module, and the same Python and Dask versions as the
program.
"""

import argparse
import sys
import time

import velmora
from distributed import Client, LocalCluster

from three_party import SampleData, row_key

POINT = 32  # bytes per record of a component or share blob


def partition_bounds(count, partitions):
    """(start, stop) of up to `partitions` contiguous, non-empty slices covering range(count)."""
    parts = max(1, min(partitions, count))
    return [(count * i // parts, count * (i + 1) // parts) for i in range(parts)]


def join_parts(client, futures):
    """Gathers per-partition blobs and joins them in partition order."""
    return b"".join(client.gather(futures))


def tessara_queries(client, sender_rows, receiver_rows, sender_okvs, receiver_okvs,
                    tessara_pk, partitions):
    """The tessara party's query phase, per partition on the cluster.

    Returns the four component blobs (alpha, beta, gamma, delta), each joined in partition
    order and so in transaction order."""
    count = min(len(sender_rows), len(receiver_rows))
    bounds = partition_bounds(count, partitions)
    # Every worker gets one copy of each store; the tasks that name these futures are given
    # that copy, so a store crosses the network once per worker, not once per task.
    # hash=False everywhere: equal pieces (empty ones, say) must not share one key.
    sender_store, receiver_store = client.scatter([sender_okvs, receiver_okvs], broadcast=True,
                                                  hash=False)
    senders = client.scatter([sender_rows[a:b] for a, b in bounds], hash=False)
    receivers = client.scatter([receiver_rows[a:b] for a, b in bounds], hash=False)
    components = []
    for s, r in zip(senders, receivers):
        # pure=False: every call draws fresh randomness, so equal arguments must not share
        # one result.
        queries = client.submit(velmora.initiate_queries, s, r, sender_store, receiver_store,
                                tessara_pk, pure=False)
        first = client.submit(velmora.randomize, queries, pure=False)
        second = client.submit(velmora.randomize, queries, pure=False)
        components.append(client.submit(velmora.combine, first, second, pure=False))
    # The stores are released on the workers once the futures are gone, on return.
    results = client.gather(components)
    return tuple(b"".join(part[k] for part in results) for k in range(4))


def split_blob(client, blob, partitions):
    """Scatters a blob of 32-byte records in up to `partitions` pieces, cut between records."""
    bounds = partition_bounds(len(blob) // POINT, partitions)
    return client.scatter([blob[a * POINT:b * POINT] for a, b in bounds], hash=False)


def bank_decrypt(client, points, bank_secret_key, partitions):
    """A bank's decrypt of the component blob it was sent, per partition on its cluster."""
    pieces = split_blob(client, points, partitions)
    return join_parts(client, [client.submit(velmora.decrypt, p, bank_secret_key, pure=False)
                               for p in pieces])


def tessara_finish(client, sender_shares, receiver_shares, gamma, delta, tessara_secret_key,
                   partitions):
    """The tessara party's finish, per partition on the cluster: one flag per transaction."""
    blobs = [split_blob(client, blob, partitions)
             for blob in (sender_shares, receiver_shares, gamma, delta)]
    futures = [client.submit(velmora.finish, *pieces, tessara_secret_key, pure=False)
               for pieces in zip(*blobs)]
    return [flag for part in client.gather(futures) for flag in part]


def single_process(sender_rows, receiver_rows, sender_okvs, receiver_okvs, keys, report=None):
    """The same steps in this process, for comparison."""
    (sender_pk, sender_sk), (receiver_pk, receiver_sk), (tessara_pk, tessara_sk) = keys
    report = report or (lambda label, seconds: None)
    start = time.perf_counter()
    queries = velmora.initiate_queries(sender_rows, receiver_rows, sender_okvs, receiver_okvs,
                                       tessara_pk)
    alpha, beta, gamma, delta = velmora.combine(velmora.randomize(queries),
                                                velmora.randomize(queries))
    mark = time.perf_counter()
    report("initiate_queries, randomize x2, combine", mark - start)
    sender_shares = velmora.decrypt(alpha, sender_sk)
    receiver_shares = velmora.decrypt(beta, receiver_sk)
    start, mark = mark, time.perf_counter()
    report("decrypt (both banks)", mark - start)
    flags = velmora.finish(sender_shares, receiver_shares, gamma, delta, tessara_sk)
    report("finish", time.perf_counter() - mark)
    return flags


def on_cluster(client, sender_rows, receiver_rows, sender_okvs, receiver_okvs, keys,
               partitions, report=None):
    """The whole query phase on the cluster; `report(label, seconds)` sees each party's step."""
    (sender_pk, sender_sk), (receiver_pk, receiver_sk), (tessara_pk, tessara_sk) = keys
    report = report or (lambda label, seconds: None)
    start = time.perf_counter()
    alpha, beta, gamma, delta = tessara_queries(client, sender_rows, receiver_rows, sender_okvs,
                                                receiver_okvs, tessara_pk, partitions)
    mark = time.perf_counter()
    report("initiate_queries, randomize x2, combine", mark - start)
    # In a deployment each bank runs this step on its own machines, with its own key.
    sender_shares = bank_decrypt(client, alpha, sender_sk, partitions)
    receiver_shares = bank_decrypt(client, beta, receiver_sk, partitions)
    start, mark = mark, time.perf_counter()
    report("decrypt (both banks)", mark - start)
    flags = tessara_finish(client, sender_shares, receiver_shares, gamma, delta, tessara_sk,
                           partitions)
    report("finish", time.perf_counter() - mark)
    return flags


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bank-rows", type=int, default=2000, help="account rows per bank")
    parser.add_argument("--transactions", type=int, default=20000, help="transactions")
    parser.add_argument("--partitions", type=int, default=8, help="partitions of the batch")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes of the local cluster (without --scheduler)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample data generator")
    args = parser.parse_args()
    if args.bank_rows < 1 or args.transactions < 0 or args.partitions < 1 or args.workers < 1:
        parser.error("needs at least one bank row, partition and worker")

    data = SampleData(args.seed)
    sender_bank = data.bank(args.bank_rows)
    receiver_bank = data.bank(args.bank_rows)
    transactions = data.transactions(args.transactions, sender_bank, receiver_bank)
    sender_rows = [s for s, _ in transactions]
    receiver_rows = [r for _, r in transactions]
    n = len(transactions)
    keys = (velmora.key_gen(), velmora.key_gen(), velmora.key_gen())
    sender_okvs = velmora.build_okvs(keys[0][0], sender_bank)
    receiver_okvs = velmora.build_okvs(keys[1][0], receiver_bank)
    print(f"Sample data (seed {args.seed}): {args.bank_rows} rows per bank, {n} transactions, "
          f"{len(partition_bounds(n, args.partitions))} partitions")

    def report(label, seconds):
        rate = n / seconds if seconds > 0 else float("inf")
        print(f"  {label:<42} {seconds * 1000:9.1f} ms {rate:12,.0f} records/s")

    print("One process:")
    start = time.perf_counter()
    expected = single_process(sender_rows, receiver_rows, sender_okvs, receiver_okvs, keys,
                              report)
    report("query phase", time.perf_counter() - start)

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
        start = time.perf_counter()
        flags = on_cluster(client, sender_rows, receiver_rows, sender_okvs, receiver_okvs, keys,
                           args.partitions, report)
        report("query phase", time.perf_counter() - start)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    sender_keys = {row_key(row) for row in sender_bank}
    receiver_keys = {row_key(row) for row in receiver_bank}
    known = [row_key(s) in sender_keys and row_key(r) in receiver_keys for s, r in transactions]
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
