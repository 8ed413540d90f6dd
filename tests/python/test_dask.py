"""The Dask version of the query phase (examples/dask_queries.py, on the parties' toolkit) on
a local cluster of two worker processes: its flags must equal those of the single-process
run, record for record, and the known answer from plain set membership; a corrupt blob in
one partition fails that partition's task at once with a VelmoraError naming it. Ciphertexts
are fresh on every call, so only flags are compared."""

import pathlib
import pickle
import sys
import time

import pytest
import velmora_party as vp
from velmora_party.partitions import component_of, decrypt_partition

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def example():
    sys.path.insert(0, str(EXAMPLES))
    try:
        import dask_queries
    finally:
        sys.path.remove(str(EXAMPLES))
    return dask_queries


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


@pytest.mark.parametrize("count, partitions", [(0, 4), (3, 5), (7, 3), (10, 10), (10001, 4)])
def test_partitions_cover_the_batch_in_order(example, count, partitions):
    bounds = example.partition_bounds(count, partitions)
    assert [i for a, b in bounds for i in range(a, b)] == list(range(count))
    assert len(bounds) == max(1, min(count, partitions))
    assert count == 0 or all(b > a for a, b in bounds)


@pytest.fixture(scope="module")
def key_directory(tmp_path_factory):
    return tmp_path_factory.mktemp("keys")


def parties(example, count, seed, directory):
    banks, transactions, known = example.sample(seed, 1500, count)
    keys = example.make_keys(directory)
    stores = (vp.build_store(keys["sender"][0], banks[0]),
              vp.build_store(keys["receiver"][0], banks[1]))
    return transactions, stores, keys, known


def run_both(example, client, count, partitions, seed, directory):
    """Flags of one batch on the cluster, in one process, and from set membership."""
    transactions, stores, keys, known = parties(example, count, seed, directory)
    flags = example.on_cluster(client, transactions, *stores, keys, partitions)
    expected = example.single_process(transactions, *stores, keys)
    return flags, expected, known


def test_flags_on_the_cluster_equal_one_process(example, client, key_directory):
    # Uneven partitions (2500 and 2501 records): the joins must keep transaction order.
    flags, expected, known = run_both(example, client, 10_001, partitions=4, seed=11,
                                      directory=key_directory)
    assert len(client.scheduler_info()["workers"]) == 2
    assert flags == expected
    assert flags == known
    # The sample mixes held rows, unknown rows and near misses, so both answers occur often.
    assert 0.2 < sum(flags) / len(flags) < 0.8


# An empty batch scatters one empty partition; fewer transactions than partitions leaves
# partitions of one record.
@pytest.mark.parametrize("count, partitions", [(0, 4), (3, 5)])
def test_small_batches_on_the_cluster(example, client, count, partitions, key_directory):
    flags, expected, known = run_both(example, client, count, partitions, seed=count,
                                      directory=key_directory)
    assert flags == expected == known
    assert len(flags) == count


def test_a_corrupt_partition_fails_fast_naming_it(example, client, key_directory):
    transactions, stores, keys, _ = parties(example, 400, seed=5, directory=key_directory)
    batches = example.tessara_queries(client, transactions, *stores, keys, 4)
    alphas = client.gather([client.submit(component_of, b, "alpha") for b in batches])
    damaged = bytearray(alphas[2].body)
    damaged[40] ^= 1
    alphas[2] = vp.Component(alphas[2].header, bytes(damaged))
    start = time.monotonic()
    futures = [client.submit(decrypt_partition, i, a, keys["sender"][1], keys["receiver"][0],
                             pure=False)
               for i, a in enumerate(alphas)]
    with pytest.raises(vp.FormatError, match="partition 2: .*checksum"):
        client.gather(futures)
    assert time.monotonic() - start < 30


def test_a_secret_key_is_not_sent_to_workers(example, key_directory):
    # A task that would carry the key itself is refused before anything is sent: the key
    # does not pickle, and the partition step takes where to load it from.
    transactions, stores, keys, _ = parties(example, 20, seed=6, directory=key_directory)
    secret = vp.load_secret_key(keys["sender"][1])
    with pytest.raises(TypeError, match="not pickled"):
        pickle.dumps(secret)
    batch = vp.query(transactions, transactions, *stores, keys["tessara"][0],
                     example.SENDER, example.RECEIVER, sender_key=keys["sender"][0],
                     receiver_key=keys["receiver"][0])
    with pytest.raises(TypeError, match="not sent to workers"):
        decrypt_partition(0, batch.alpha, secret, keys["receiver"][0])
    for source in (keys["sender"][1], lambda: secret):
        shares = decrypt_partition(0, batch.alpha, source, keys["receiver"][0])
        assert shares.count == batch.alpha.count
