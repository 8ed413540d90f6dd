"""Each party's operations on typed keys and framed blobs.

The banks: ``keygen``, ``build_store``, ``decrypt``. The tessara party: ``keygen``,
``query``, ``finish``. Every check that can turn an operator's mistake into a silent wrong
answer is made here, before any native work, and raises a VelmoraError subclass.
"""

from __future__ import annotations

import os
import secrets
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple, Union

import pyarrow as pa

from . import _native
from ._errors import DuplicateRowsError, KindError, MismatchError, RowError
from ._format import (Header, Kind, KeyRule, PathLike, Progress, Role, StoreForm, describe,
                      framed_output)
from ._objects import Component, Framed, PublicKey, SecretKey, Shares, Store, load_as
from ._rows import rows_table, table_keys

Rows = Union[pa.Table, Sequence[Sequence[str]]]


def keygen() -> Tuple[PublicKey, SecretKey]:
    """A fresh key pair for one party."""
    public, secret = _native.key_gen()
    return PublicKey(public), SecretKey(secret)


def _require(obj: object, cls: type, what: str, name: str = "argument") -> None:
    if not isinstance(obj, cls):
        if isinstance(obj, SecretKey) and cls is PublicKey:
            raise KindError(f"{name} is a secret key where a public key goes; pass the public "
                            "key (a secret key never leaves its owner)")
        if isinstance(obj, PublicKey) and cls is SecretKey:
            raise KindError(f"{name} is a public key where a secret key goes")
        found = (describe(obj.header.kind, obj.header.role) if isinstance(obj, Framed)
                 else type(obj).__name__)
        raise KindError(f"{name} is {found}, not {what}")


def _table(rows: Rows, columns: Optional[Sequence[str]]) -> Tuple[pa.Table, Sequence[str]]:
    if isinstance(rows, pa.Table):
        if columns is None:
            raise RowError("name the columns that make a row's key")
        return rows, columns
    table, names = rows_table(rows)
    return table, (columns or names)


def row_keys(rows: Rows, columns: Optional[Sequence[str]] = None,
             key_rule: KeyRule = KeyRule.LENGTH_PREFIXED, source: str = "the rows",
             first_row: int = 1, progress: Progress = None) -> Any:
    """The native keys of rows (a pyarrow Table with the named columns, or a list of rows of
    str), normalised (NFC, trimmed) and made under the key rule."""
    table, names = _table(rows, columns)
    return table_keys(table, names, key_rule, source, first_row, progress)


def build_store(public_key: PublicKey, rows: Rows, columns: Optional[Sequence[str]] = None,
                *, key_rule: Optional[KeyRule] = None, compatible: bool = False,
                path: Optional[PathLike] = None, source: str = "the rows",
                progress: Progress = None) -> Store:
    """A bank's store of its rows under its public key.

    Hardened by default (nobody holding the store can test rows against it); with
    ``compatible=True`` a store of the module's kind, for a tessara party running another
    implementation, whose key rule is then plain. With ``path`` the store is written there
    atomically (built in place in the file) and read back mapped; otherwise it is kept in
    memory."""
    rule = store_key_rule(public_key, key_rule, compatible)
    keys = row_keys(rows, columns, rule, source)
    return build_store_from_keys(public_key, keys, rule, compatible=compatible, path=path,
                                 source=source, progress=progress)


def store_key_rule(public_key: PublicKey, key_rule: Optional[KeyRule],
                   compatible: bool) -> KeyRule:
    """The checks of a store's key and rule before its rows are read; gives the rule."""
    _require(public_key, PublicKey, "a public key", "the public key")
    rule = key_rule or (KeyRule.PLAIN if compatible else KeyRule.LENGTH_PREFIXED)
    if compatible and rule != KeyRule.PLAIN:
        raise RowError("a compatible store uses the plain key rule")
    _native.check_public_key(public_key.bytes)
    return rule


def build_store_from_keys(public_key: PublicKey, keys: Any, rule: KeyRule, *,
                          compatible: bool = False, path: Optional[PathLike] = None,
                          source: str = "the rows", progress: Progress = None) -> Store:
    """build_store for keys already made by row_keys under the rule (so that the caller
    can let go of its table first)."""
    store_key_rule(public_key, rule, compatible)
    count = len(keys)
    header = Header(Kind.STORE, count, _native.store_size(count), key_rule=rule,
                    form=StoreForm.COMPATIBLE if compatible else StoreForm.HARDENED,
                    id=secrets.token_bytes(16), owner=public_key.fingerprint_bytes)
    try:
        if path is not None:
            with framed_output(path, header) as body:
                _native.build_store(public_key.bytes, keys, not compatible, body, progress)
            return load_as(Store, path)
        body_bytes = bytearray(header.body_length)
        _native.build_store(public_key.bytes, keys, not compatible, body_bytes, progress)
    except DuplicateRowsError as e:
        first = (e.first or 0) + 1
        second = (e.second or 0) + 1
        raise DuplicateRowsError(f"rows {first} and {second} of {source} give the same key "
                                 "(equal cells after normalisation); a store holds each row "
                                 "once", e.first, e.second) from None
    return Store(header.sealed(body_bytes), body_bytes)


@dataclass
class Batch:
    """The four components of one batch: alpha goes to the sender bank, beta to the
    receiver bank; gamma and delta stay with the tessara party."""

    alpha: Component
    beta: Component
    gamma: Component
    delta: Component

    def save(self, directory: PathLike) -> None:
        """Writes directory/alpha, beta, gamma and delta (the directory is created)."""
        os.makedirs(directory, exist_ok=True)
        for role in ("alpha", "beta", "gamma", "delta"):
            getattr(self, role).save(os.path.join(os.fspath(directory), role))


def component_headers(sender_store: Store, receiver_store: Store, tessara_key: PublicKey,
                      count: int, batch_id: bytes) -> List[Header]:
    """The headers of a batch's alpha, beta, gamma and delta (checksums not yet sealed)."""
    common = dict(count=count, body_length=32 * count, id=batch_id,
                  sender_store=sender_store.header.id, receiver_store=receiver_store.header.id,
                  sender=sender_store.header.owner, receiver=receiver_store.header.owner,
                  tessara=tessara_key.fingerprint_bytes)
    return [Header(Kind.COMPONENT, role=role, **common)  # type: ignore[arg-type]
            for role in (Role.ALPHA, Role.BETA, Role.GAMMA, Role.DELTA)]


def check_query_inputs(sender_store: Store, receiver_store: Store,
                       tessara_key: PublicKey) -> None:
    """The kinds of a query's stores and key."""
    _require(sender_store, Store, "a store", "the sender store")
    _require(receiver_store, Store, "a store", "the receiver store")
    _require(tessara_key, PublicKey, "a public key", "the tessara key")


def query_into(sender_keys: Any, receiver_keys: Any, sender_store: Store,
               receiver_store: Store, tessara_key: PublicKey, outputs: Sequence[Any],
               progress: Progress = None) -> Tuple[int, int]:
    """The native one-pass query of keys already made, into four writable buffers of 32
    bytes per transaction. Returns how many alphas and betas were replaced by fresh points
    because a store's value cleared to the identity: (0, 0) for honest stores."""
    if len(sender_keys) != len(receiver_keys):
        raise MismatchError(f"{len(sender_keys)} sender rows but {len(receiver_keys)} "
                            "receiver rows: every transaction needs both")
    alpha, beta, gamma, delta = outputs
    return _native.query(sender_keys, receiver_keys, sender_store.body, receiver_store.body,
                         tessara_key.bytes, alpha, beta, gamma, delta, progress)


def query(sender_rows: Rows, receiver_rows: Rows, sender_store: Store, receiver_store: Store,
          tessara_key: PublicKey, sender_columns: Optional[Sequence[str]] = None,
          receiver_columns: Optional[Sequence[str]] = None, *, source: str = "the transactions",
          progress: Progress = None) -> Batch:
    """The tessara party's queries for a batch of transactions: one record per transaction,
    in order, with a fresh random batch id. Each side's keys follow its store's key rule."""
    check_query_inputs(sender_store, receiver_store, tessara_key)
    senders = row_keys(sender_rows, sender_columns, sender_store.key_rule, source)
    receivers = row_keys(receiver_rows, receiver_columns, receiver_store.key_rule, source)
    if len(senders) != len(receivers):
        raise MismatchError(f"{len(senders)} sender rows but {len(receivers)} receiver rows: "
                            "every transaction needs both")
    count = len(senders)
    headers = component_headers(sender_store, receiver_store, tessara_key, count,
                                secrets.token_bytes(16))
    bodies = [bytearray(32 * count) for _ in range(4)]
    query_into(senders, receivers, sender_store, receiver_store, tessara_key, bodies, progress)
    alpha, beta, gamma, delta = (Component(h.sealed(b), b) for h, b in zip(headers, bodies))
    return Batch(alpha, beta, gamma, delta)


def check_decrypt(component: Component, secret_key: SecretKey,
                  current_store: Optional[Store] = None) -> Header:
    """The checks of a bank's decrypt; gives the shares' header (not yet sealed)."""
    _require(secret_key, SecretKey, "a secret key", "the bank's key")
    _require(component, Component, "alpha or beta", component_name(component))
    header = component.header
    if header.role not in (Role.ALPHA, Role.BETA):
        raise KindError(f"{component_name(component)} is {describe(header.kind, header.role)}: "
                        "it stays with the tessara party; a bank decrypts alpha or beta")
    side = "sender" if header.role == Role.ALPHA else "receiver"
    expected = header.sender if header.role == Role.ALPHA else header.receiver
    if secret_key.public_key.fingerprint_bytes != expected:
        raise MismatchError(
            f"{component_name(component)} was made for the {side} bank whose key is "
            f"{expected.hex()}, but this secret key is {secret_key.fingerprint}: decrypt it "
            "with that bank's key")
    if current_store is not None:
        _require(current_store, Store, "a store", "the current store")
        made_with = header.sender_store if header.role == Role.ALPHA else header.receiver_store
        if current_store.header.id != made_with:
            raise MismatchError(
                f"{component_name(component)} was made against store {made_with.hex()[:16]}, "
                f"but your current store is {current_store.header.id.hex()[:16]}: the tessara "
                "party queried a stale store")
    return Header(Kind.SHARES, header.count, 32 * header.count, role=header.role, id=header.id,
                  sender_store=header.sender_store, receiver_store=header.receiver_store,
                  owner=secret_key.public_key.fingerprint_bytes, sender=header.sender,
                  receiver=header.receiver, tessara=header.tessara)


def component_name(obj: object) -> str:
    """The file name of a framed object, or a description of it."""
    if isinstance(obj, Framed) and obj.name != "<memory>":
        return obj.name
    if isinstance(obj, Framed):
        return describe(obj.header.kind, obj.header.role)
    return type(obj).__name__


def decrypt(component: Component, secret_key: SecretKey, *,
            current_store: Optional[Store] = None, path: Optional[PathLike] = None,
            progress: Progress = None) -> Shares:
    """A bank's decryption shares of the component it was sent (alpha for the sender bank,
    beta for the receiver bank). Refuses a component made for another bank's key, and, when
    the bank's current store is given, one made against another store."""
    header = check_decrypt(component, secret_key, current_store)
    if path is not None:
        with framed_output(path, header) as body:
            _native.decrypt(component.body, secret_key.secret_bytes(), body, progress)
        return load_as(Shares, path)
    out = bytearray(header.body_length)
    _native.decrypt(component.body, secret_key.secret_bytes(), out, progress)
    return Shares(header.sealed(out), out)


def check_finish(sender_shares: Shares, receiver_shares: Shares, gamma: Component,
                 delta: Component, secret_key: SecretKey) -> None:
    """The checks of finish: kinds and roles, one batch, equal counts, the right key."""
    _require(secret_key, SecretKey, "a secret key", "the tessara key")
    if (isinstance(gamma, Component) and isinstance(delta, Component)
            and gamma.role == Role.DELTA and delta.role == Role.GAMMA):
        raise KindError("gamma and delta are swapped: "
                        f"{component_name(gamma)} is delta and {component_name(delta)} is gamma")
    if (isinstance(sender_shares, Shares) and isinstance(receiver_shares, Shares)
            and sender_shares.role == Role.BETA and receiver_shares.role == Role.ALPHA):
        raise KindError("the sender and receiver shares are swapped")
    for obj, cls, role in ((sender_shares, Shares, Role.ALPHA), (receiver_shares, Shares, Role.BETA),
                           (gamma, Component, Role.GAMMA), (delta, Component, Role.DELTA)):
        kind = Kind.SHARES if cls is Shares else Kind.COMPONENT
        wanted = describe(kind, role)
        _require(obj, cls, wanted, component_name(obj))
        assert isinstance(obj, Framed)
        if obj.header.role != role:
            raise KindError(f"{component_name(obj)} is "
                            f"{describe(obj.header.kind, obj.header.role)}, not {wanted}")
    batch = gamma.header.id
    for obj in (sender_shares, receiver_shares, delta):
        if obj.header.id != batch:
            raise MismatchError(f"{component_name(obj)} belongs to batch "
                                f"{obj.header.id.hex()[:16]}, but {component_name(gamma)} "
                                f"to batch {batch.hex()[:16]}: all four must come from one "
                                "batch")
    counts = {o.header.count for o in (sender_shares, receiver_shares, gamma, delta)}
    if len(counts) != 1:
        raise MismatchError("the shares, gamma and delta hold different numbers of records: "
                            + ", ".join(f"{component_name(o)} {o.header.count}"
                                        for o in (sender_shares, receiver_shares, gamma, delta)))
    if secret_key.public_key.fingerprint_bytes != gamma.header.tessara:
        raise MismatchError(f"the batch was made for the tessara key {gamma.header.tessara.hex()}, "
                            f"but this secret key is {secret_key.fingerprint}")
    for shares, fp, side in ((sender_shares, gamma.header.sender, "sender"),
                             (receiver_shares, gamma.header.receiver, "receiver")):
        if shares.header.owner != fp:
            raise MismatchError(f"{component_name(shares)} was decrypted with key "
                                f"{shares.header.owner.hex()}, not the {side} bank's {fp.hex()}")


def finish(sender_shares: Shares, receiver_shares: Shares, gamma: Component, delta: Component,
           secret_key: SecretKey, *, progress: Progress = None) -> List[bool]:
    """The tessara party's flags, one per transaction in batch order: True when both the
    sender's and the receiver's rows are in their banks' stores."""
    check_finish(sender_shares, receiver_shares, gamma, delta, secret_key)
    flags = bytearray(gamma.header.count)
    _native.finish(sender_shares.body, receiver_shares.body, gamma.body, delta.body,
                   secret_key.secret_bytes(), flags, progress)
    return [b == 1 for b in flags]
