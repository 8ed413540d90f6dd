"""The Dask version of the query phase (examples/dask_queries.py) on a local cluster of two
worker processes: its flags must equal those of the single-process run, record for record,
and the known answer from plain set membership. Ciphertexts are fresh on every call, so only
flags are compared."""

import pathlib
import sys

import pytest
import velmora

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def example():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import dask_queries
        import three_party
    finally:
        sys.path.remove(str(EXAMPLES))
    return dask_queries, three_party


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


@pytest.mark.parametrize("count, partitions", [(0, 4), (3, 5), (7, 3), (10, 10), (10001, 4)])
def test_partitions_cover_the_batch_in_order(example, count, partitions):
    dask_queries, _ = example
    bounds = dask_queries.partition_bounds(count, partitions)
    assert [i for a, b in bounds for i in range(a, b)] == list(range(count))
    assert len(bounds) == max(1, min(count, partitions))
    assert count == 0 or all(b > a for a, b in bounds)


def run_both(example, client, count, partitions, seed):
    """Flags of one batch on the cluster, in one process, and from set membership."""
    dask_queries, three_party = example
    data = three_party.SampleData(seed)
    sender_bank, receiver_bank = data.bank(1500), data.bank(1500)
    transactions = data.transactions(count, sender_bank, receiver_bank)
    senders = [s for s, _ in transactions]
    receivers = [r for _, r in transactions]
    keys = (velmora.key_gen(), velmora.key_gen(), velmora.key_gen())
    sender_okvs = velmora.build_okvs(keys[0][0], sender_bank)
    receiver_okvs = velmora.build_okvs(keys[1][0], receiver_bank)

    flags = dask_queries.on_cluster(client, senders, receivers, sender_okvs, receiver_okvs, keys,
                                    partitions)
    expected = dask_queries.single_process(senders, receivers, sender_okvs, receiver_okvs, keys)
    held_s = {three_party.row_key(row) for row in sender_bank}
    held_r = {three_party.row_key(row) for row in receiver_bank}
    known = [three_party.row_key(s) in held_s and three_party.row_key(r) in held_r
             for s, r in transactions]
    return flags, expected, known


def test_flags_on_the_cluster_equal_one_process(example, client):
    # Uneven partitions (2500 and 2501 records): the joins must keep transaction order.
    flags, expected, known = run_both(example, client, 10_001, partitions=4, seed=11)
    assert len(client.scheduler_info()["workers"]) == 2
    assert flags == expected
    assert flags == known
    # The sample mixes held rows, unknown rows and near misses, so both answers occur often.
    assert 0.2 < sum(flags) / len(flags) < 0.8


# An empty batch scatters equal (empty) pieces for both banks; fewer transactions than
# partitions leaves partitions of one record.
@pytest.mark.parametrize("count, partitions", [(0, 4), (3, 5)])
def test_small_batches_on_the_cluster(example, client, count, partitions):
    flags, expected, known = run_both(example, client, count, partitions, seed=count)
    assert flags == expected == known
    assert len(flags) == count
