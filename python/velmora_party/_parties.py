"""The banks' operations on typed keys and framed blobs: ``keygen``, ``build_store``,
``decrypt`` (the tessara party's ``query`` and ``finish`` are in ``_batch``). Every check that can turn an operator's mistake into a silent wrong
answer is made here, before any native work, and raises a VelmoraError subclass.
"""

from __future__ import annotations

import os
import secrets
import time
from typing import Any, Optional, Sequence, Tuple, Union

import pyarrow as pa

from . import _native
from ._errors import DuplicateRowsError, KeyFileError, KindError, MismatchError, RowError
from ._format import (ZERO_ID, Header, Kind, KeyRule, PathLike, Progress, Role, StoreForm,
                      describe, framed_output, zeroed)
from ._objects import Component, Framed, PublicKey, SecretKey, Shares, Store
from ._rows import rows_table, table_keys
from ._secret import SecretBuffer
from ._storecheck import (Duration, KeyColumns, Moment, check_not_empty, store_times)
from ._warnings import ValueCheck

Rows = Union[pa.Table, Sequence[Sequence[str]]]


def keygen() -> Tuple[PublicKey, SecretKey]:
    """A fresh key pair for one party: its protocol key and the X25519 key that a bank's
    masks are agreed with. The secrets are made straight into wiped memory."""
    buffer = SecretBuffer(64)
    with buffer.view() as view:
        _native.key_gen_into(view[:32])
        _native.mask_key_gen_into(view[32:])
        secret = SecretKey(view)
    buffer.wipe()
    return secret.public_key, secret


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
                valid_for: Optional[Duration] = None, valid_until: Optional[Moment] = None,
                allow_empty: bool = False, path: Optional[PathLike] = None,
                source: str = "the rows", progress: Progress = None,
                force: bool = False) -> Store:
    """A bank's store of its rows under its public key.

    Hardened by default (nobody holding the store can test rows against it); with
    ``compatible=True`` a store of the module's kind, for a tessara party running another
    implementation, whose key rule is then plain. With ``path`` the store is also written
    there atomically (an existing file is replaced only with ``force``); it is kept in
    memory either way.

    The header records when the store was built, the end of its validity (``valid_for``, a
    timedelta or a text such as ``"7d"``, or ``valid_until``, a datetime or an ISO 8601
    text; none: no end), the number of key columns, the digests of their names (a Table's
    column names; rows given as lists have none) and their typical widths. No rows is a
    RowError unless ``allow_empty``: an empty store answers no to every query. Cells that
    look like spreadsheet formulas or digits short of their column's usual width are a
    VelmoraWarning."""
    rule = store_key_rule(public_key, key_rule, compatible)
    store_times(time.time(), valid_for, valid_until)  # before the rows are read
    keys, key_columns = store_keys(rows, columns, rule, source)
    return build_store_from_keys(public_key, keys, rule, columns=key_columns,
                                 compatible=compatible, valid_for=valid_for,
                                 valid_until=valid_until, allow_empty=allow_empty, path=path,
                                 source=source, progress=progress, force=force)


def store_keys(rows: Rows, columns: Optional[Sequence[str]], rule: KeyRule,
               source: str = "the rows", progress: Progress = None) -> Tuple[Any, KeyColumns]:
    """row_keys for a store, with what its header records about the columns; warns (once
    per column, a count) about cells that look like formulas or lost leading zeros."""
    table, names = _table(rows, columns)
    check = ValueCheck(source)
    with check.active():
        keys = table_keys(table, names, rule, source, 1, progress)
    check.report()
    named = tuple(names) if isinstance(rows, pa.Table) else None
    return keys, KeyColumns(len(names), named, check.widths())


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
                          columns: Optional[KeyColumns] = None, compatible: bool = False,
                          valid_for: Optional[Duration] = None,
                          valid_until: Optional[Moment] = None, allow_empty: bool = False,
                          path: Optional[PathLike] = None, source: str = "the rows",
                          progress: Progress = None, force: bool = False) -> Store:
    """build_store for keys already made by store_keys under the rule (so that the caller
    can let go of its table first), with what store_keys found about the columns (None:
    not recorded)."""
    store_key_rule(public_key, rule, compatible)
    count = len(keys)
    check_not_empty(count, f"no rows were read from {source}", allow_empty,
                    "a store of no rows answers no to every query")
    built, until = store_times(time.time(), valid_for, valid_until)
    facts = columns.header_fields() if columns is not None else {}
    header = Header(Kind.STORE, count, _native.store_size(count), key_rule=rule,
                    form=StoreForm.COMPATIBLE if compatible else StoreForm.HARDENED,
                    id=secrets.token_bytes(16), owner=public_key.fingerprint_bytes,
                    built=built, valid_until=until, **facts)
    try:
        if path is not None:
            with framed_output(path, header, force=force) as written:
                _native.build_store(public_key.bytes, keys, not compatible, written.body,
                                    progress)
            return Store(written.header, written.body, os.fspath(path))
        body_bytes = zeroed(header.body_length)
        _native.build_store(public_key.bytes, keys, not compatible, body_bytes, progress)
    except DuplicateRowsError as e:
        first = (e.first or 0) + 1
        second = (e.second or 0) + 1
        raise DuplicateRowsError(f"rows {first} and {second} of {source} give the same key "
                                 "(equal cells after normalisation); a store holds each row "
                                 "once", e.first, e.second) from None
    return Store(header.sealed(body_bytes), body_bytes.toreadonly())


def check_decrypt(component: Component, secret_key: SecretKey, counterpart: PublicKey,
                  current_store: Optional[Store] = None) -> Header:
    """The checks of a bank's decrypt; gives the shares' header (not yet sealed)."""
    _require(secret_key, SecretKey, "a secret key", "the bank's key")
    _require(component, Component, "alpha or beta", component_name(component))
    _require(counterpart, PublicKey, "a public key", "the counterpart bank's key")
    header = component.header
    if header.role not in (Role.ALPHA, Role.BETA):
        raise KindError(f"{component_name(component)} is {describe(header.kind, header.role)}: "
                        "it stays with the tessara party; a bank decrypts alpha or beta")
    sender = header.role == Role.ALPHA
    side, other = ("sender", "receiver") if sender else ("receiver", "sender")
    expected, paired = (header.sender, header.receiver) if sender else (header.receiver,
                                                                        header.sender)
    if secret_key.public_key.fingerprint_bytes != expected:
        raise MismatchError(
            f"{component_name(component)} was made for the {side} bank whose key is "
            f"{expected.hex()}, but this secret key is {secret_key.fingerprint}: decrypt it "
            "with that bank's key")
    if counterpart.fingerprint_bytes != paired:
        raise MismatchError(
            f"{component_name(component)} pairs this bank with the {other} bank whose key is "
            f"{paired.hex()}, but the counterpart named is {counterpart.fingerprint}: name "
            "the public key of the bank this batch pairs you with")
    if counterpart.fingerprint_bytes == secret_key.public_key.fingerprint_bytes:
        raise MismatchError("the counterpart bank's key is this bank's own key")
    if counterpart.mask_key is None:
        raise KeyFileError(f"the counterpart bank's key {counterpart.fingerprint} has no mask "
                           "key: it was made before masks were added; ask that bank for the "
                           "public key of a key pair made with velmora keygen")
    if not secret_key.has_mask_key:
        raise KeyFileError(f"this bank's key {secret_key.fingerprint} has no mask key: it was "
                           "made before masks were added; make a new key pair with velmora "
                           "keygen (and a new store under it)")
    own_store = header.sender_store if sender else header.receiver_store
    if current_store is not None:
        _require(current_store, Store, "a store", "the current store")
        if current_store.header.owner != secret_key.public_key.fingerprint_bytes:
            raise MismatchError(
                f"the current store given, {component_name(current_store)}, was made by the "
                f"bank whose key is {current_store.header.owner.hex()}, not by this bank "
                f"({secret_key.fingerprint}): name this bank's own current store")
        if current_store.header.id != own_store:
            raise MismatchError(
                f"{component_name(component)} was made against store {own_store.hex()[:16]}, "
                f"but your current store is {current_store.header.id.hex()[:16]}: the tessara "
                "party queried a stale store")
    return Header(Kind.SHARES, header.count, 32 * header.count, role=header.role, id=header.id,
                  sender_store=own_store if sender else ZERO_ID,
                  receiver_store=ZERO_ID if sender else own_store,
                  owner=secret_key.public_key.fingerprint_bytes, sender=header.sender,
                  receiver=header.receiver)


def component_name(obj: object) -> str:
    """The file name of a framed object, or a description of it."""
    if isinstance(obj, Framed) and obj.name != "<memory>":
        return obj.name
    if isinstance(obj, Framed):
        return describe(obj.header.kind, obj.header.role)
    return type(obj).__name__


def decrypt(component: Component, secret_key: SecretKey, *, counterpart: PublicKey,
            current_store: Optional[Store] = None, path: Optional[PathLike] = None,
            progress: Progress = None, force: bool = False) -> Shares:
    """A bank's decryption shares of the component it was sent (alpha for the sender bank,
    beta for the receiver bank), masked with the zero-sum masks it agrees with the
    counterpart bank (the other bank of the batch, whose public key the bank holds itself):
    each share alone tells the tessara party nothing, the two banks' shares add up to what
    finish needs. Refuses a component made for another bank's key or pairing it with
    another bank.

    current_store is the bank's current store (``velmora decrypt --store``, which the
    command requires unless ``--no-store-check``): given, a component made against another
    store (one the bank has since rebuilt) is refused, and so is another bank's store.
    Without it that check is not made, and a batch queried against a stale store gives the
    stale store's answers. With ``path`` the shares are also written there (an existing file is replaced only with
    ``force``)."""
    header = check_decrypt(component, secret_key, counterpart, current_store)
    side = 1 if header.role == Role.ALPHA else 2
    mask_key = counterpart.mask_key
    assert mask_key is not None

    def run(out: Any) -> None:
        _native.decrypt_masked(component.body, secret_key.secret_bytes(),
                               secret_key.mask_secret_bytes(), mask_key, side, header.id, out,
                               progress)

    if path is not None:
        with framed_output(path, header, force=force) as written:
            run(written.body)
        return Shares(written.header, written.body, os.fspath(path))
    out = zeroed(header.body_length)
    run(out)
    return Shares(header.sealed(out), out.toreadonly())
