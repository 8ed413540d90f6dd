"""Per-partition steps for running a large batch on a cluster (Dask, multiprocessing, any
executor that pickles its tasks): each partition of transactions is a batch of its own.

Every function checks the checksums of the blobs it is given before any work, and any
VelmoraError it raises names the partition, so a corrupt blob fails its task at once with a
clear, picklable error. The functions live in the toolkit so that workers import them; the
caller's own code need not be on the workers.

A secret key never travels with a task: the steps that need one take where to load it from
(the path of the party's key file on the worker's machine, or a callable that returns the
SecretKey there), and each worker loads it itself. A SecretKey does not pickle.
"""

from __future__ import annotations

import os
from typing import Callable, List, Sequence, TypeVar, Union

import pyarrow as pa

from ._batch import DEFAULT_CANARIES, Batch, finish, query
from ._errors import VelmoraError
from ._objects import Component, Framed, PublicKey, SecretKey, Shares, Store, load_secret_key
from ._parties import decrypt

T = TypeVar("T")
# Where a worker gets a party's secret key: its key file, or a callable that gives it.
KeySource = Union[str, "os.PathLike[str]", Callable[[], SecretKey]]


def in_partition(index: int, work: Callable[[], T], *blobs: Framed) -> T:
    """Runs work() after checking the blobs; a VelmoraError is raised again with
    "partition <index>: " before its message (same class)."""
    try:
        for blob in blobs:
            blob.verify()
        return work()
    except VelmoraError as e:
        raise type(e)(f"partition {index}: {e}") from None


def secret_key_from(source: KeySource) -> "tuple[SecretKey, bool]":
    """The SecretKey a key source gives, loaded where this runs, and whether it was loaded
    here from a file (and is to be wiped after use; a callable's key is its own)."""
    if isinstance(source, SecretKey):
        raise TypeError("pass the key file's path or a callable that loads the key, not a "
                        "SecretKey: a secret key is not sent to workers")
    if callable(source):
        key = source()
        if not isinstance(key, SecretKey):
            raise TypeError(f"the key source gave {type(key).__name__}, not a SecretKey")
        return key, False
    return load_secret_key(source), True


def query_partition(index: int, table: pa.Table, sender_columns: Sequence[str],
                    receiver_columns: Sequence[str], sender_store: Store,
                    receiver_store: Store, tessara_key: PublicKey, sender_key: PublicKey,
                    receiver_key: PublicKey, canaries: int = DEFAULT_CANARIES,
                    allow_empty: bool = False) -> Batch:
    """The tessara party's batch for one partition of transactions (a partition of none is
    refused unless allow_empty, as query refuses it)."""
    return in_partition(index, lambda: query(table, table, sender_store, receiver_store,
                                             tessara_key, sender_columns, receiver_columns,
                                             sender_key=sender_key, receiver_key=receiver_key,
                                             canaries=canaries, allow_empty=allow_empty),
                        sender_store, receiver_store)


def component_of(batch: Batch, role: str) -> Component:
    """batch.alpha, beta, gamma or delta, as a task of its own."""
    component: Component = getattr(batch, role)
    return component


def decrypt_partition(index: int, component: Component, secret_key: KeySource,
                      counterpart: PublicKey) -> Shares:
    """A bank's shares of one partition's alpha (or beta), with the key loaded on the worker
    from secret_key (a path or a callable) and the counterpart bank's public key."""
    def work() -> Shares:
        key, loaded = secret_key_from(secret_key)
        try:
            return decrypt(component, key, counterpart=counterpart)
        finally:
            if loaded:
                key.wipe()

    return in_partition(index, work, component)


def finish_partition(index: int, batch: Batch, sender_shares: Shares, receiver_shares: Shares,
                     secret_key: KeySource) -> List[bool]:
    """The tessara party's flags of one partition, with its key loaded on the worker."""
    def work() -> List[bool]:
        key, loaded = secret_key_from(secret_key)
        try:
            return finish(sender_shares, receiver_shares, batch.gamma, batch.delta, key,
                          batch.canaries)
        finally:
            if loaded:
                key.wipe()

    return in_partition(index, work, batch.gamma, batch.delta, batch.canaries, sender_shares,
                        receiver_shares)
