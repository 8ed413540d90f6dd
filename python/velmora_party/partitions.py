"""Per-partition steps for running a large batch on a cluster (Dask, multiprocessing, any
executor that pickles its tasks): each partition of transactions is a batch of its own.

Every function checks the checksums of the blobs it is given before any work, and any
VelmoraError it raises names the partition, so a corrupt blob fails its task at once with a
clear, picklable error. The functions live in the toolkit so that workers import them; the
caller's own code need not be on the workers."""

from __future__ import annotations

from typing import Callable, List, Sequence, TypeVar

import pyarrow as pa

from ._errors import VelmoraError
from ._objects import Component, Framed, PublicKey, SecretKey, Shares, Store
from ._parties import Batch, decrypt, finish, query

T = TypeVar("T")


def in_partition(index: int, work: Callable[[], T], *blobs: Framed) -> T:
    """Runs work() after checking the blobs; a VelmoraError is raised again with
    "partition <index>: " before its message (same class)."""
    try:
        for blob in blobs:
            blob.verify()
        return work()
    except VelmoraError as e:
        raise type(e)(f"partition {index}: {e}") from None


def query_partition(index: int, table: pa.Table, sender_columns: Sequence[str],
                    receiver_columns: Sequence[str], sender_store: Store,
                    receiver_store: Store, tessara_key: PublicKey) -> Batch:
    """The tessara party's batch for one partition of transactions."""
    return in_partition(index, lambda: query(table, table, sender_store, receiver_store,
                                             tessara_key, sender_columns, receiver_columns),
                        sender_store, receiver_store)


def component_of(batch: Batch, role: str) -> Component:
    """batch.alpha, beta, gamma or delta, as a task of its own."""
    component: Component = getattr(batch, role)
    return component


def decrypt_partition(index: int, component: Component, secret_key: SecretKey) -> Shares:
    """A bank's shares of one partition's alpha (or beta)."""
    return in_partition(index, lambda: decrypt(component, secret_key), component)


def finish_partition(index: int, batch: Batch, sender_shares: Shares, receiver_shares: Shares,
                     secret_key: SecretKey) -> List[bool]:
    """The tessara party's flags of one partition."""
    return in_partition(index, lambda: finish(sender_shares, receiver_shares, batch.gamma,
                                              batch.delta, secret_key),
                        batch.gamma, batch.delta, sender_shares, receiver_shares)
