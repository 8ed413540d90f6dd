"""Typed keys and framed blobs: each knows its header, checks what it is given, and saves
itself atomically."""

from __future__ import annotations

import builtins
import os
from datetime import datetime, timezone
from typing import Any, List, Optional, Tuple, Type, TypeVar, Union

from . import _native
from ._errors import CorruptInputError, FormatError, KeyFileError, KindError
from ._format import (HEADER_BYTES, Header, Kind, KeyRule, PathLike, Progress, Role,
                      StoreForm, check_checksum, check_length, describe, fingerprint,
                      read_framed, write_framed)
from ._secret import SecretBuffer, read_private_file

Body = Union[bytes, bytearray, memoryview]


class PublicKey:
    """A party's public key (32 bytes), with the X25519 key its masks are agreed with where
    the key pair has one. ``fingerprint`` is a short hex name for the key."""

    kind = Kind.PUBLIC_KEY

    def __init__(self, data: builtins.bytes, mask_key: Optional[builtins.bytes] = None) -> None:
        data = builtins.bytes(data)
        if len(data) != 32:
            raise KindError(f"a public key is 32 bytes, not {len(data)}")
        if mask_key is not None:
            mask_key = builtins.bytes(mask_key)
            if len(mask_key) != 32:
                raise KindError(f"a mask key is 32 bytes, not {len(mask_key)}")
        self._data = data
        self._mask = mask_key

    @property
    def bytes(self) -> builtins.bytes:
        """The 32-byte point encoding (the module's public key)."""
        return self._data

    @property
    def mask_key(self) -> Optional[builtins.bytes]:
        """The 32-byte X25519 public key that a bank's masks are agreed with (None for a
        key made before masks were added)."""
        return self._mask

    @property
    def fingerprint(self) -> str:
        """16 hex digits naming the key."""
        return fingerprint(self._data).hex()

    @property
    def fingerprint_bytes(self) -> builtins.bytes:
        """The 8-byte fingerprint as it is stored in headers."""
        return fingerprint(self._data)

    def body(self) -> builtins.bytes:
        """The key file's body: the key, then the mask key if there is one."""
        return self._data + (self._mask or b"")

    def header(self) -> Header:
        """The header this key is saved with."""
        return Header(Kind.PUBLIC_KEY, 1, len(self.body()), owner=self.fingerprint_bytes)

    def save(self, path: PathLike, *, force: bool = False) -> None:
        """Writes the key file atomically; an existing file is replaced only with force (a
        secret key file never)."""
        write_framed(path, self.header(), self.body(), force=force)

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, PublicKey) and other._data == self._data
                and other._mask == self._mask)

    def __hash__(self) -> int:
        return hash(self._data)

    def __repr__(self) -> str:
        return f"PublicKey(fingerprint={self.fingerprint})"


class SecretKey:
    """A party's secret key, with the X25519 secret its masks are agreed with where the key
    pair has one. Its repr shows only the fingerprint of its public key.

    The secret lives in memory that the key wipes when it goes away (or on ``wipe()``) and
    that is left out of core dumps. A SecretKey is not pickled, so that it never travels to
    a worker or a cache by accident: load it from its key file where it is needed, or ask
    for the bytes explicitly with ``export_secret()``."""

    kind = Kind.SECRET_KEY

    def __init__(self, data: Any) -> None:
        length = len(memoryview(data))
        if length not in (32, 64):
            raise KindError(f"a secret key is 32 or 64 bytes, not {length}")
        self._buffer = SecretBuffer(length)
        with self._buffer.view() as view:
            view[:] = data
            self._public = PublicKey(
                _native.public_key_of(view[:32]),
                _native.mask_public_key(view[32:]) if length == 64 else None)

    @property
    def public_key(self) -> PublicKey:
        """The matching public key (with the mask key, if any)."""
        return self._public

    @property
    def fingerprint(self) -> str:
        """The fingerprint of the matching public key."""
        return self._public.fingerprint

    @property
    def has_mask_key(self) -> bool:
        """Whether the key pair has the X25519 key that a bank's masks are agreed with."""
        return self._public.mask_key is not None

    def secret_bytes(self) -> memoryview:
        """The 32 secret bytes (the module's secret key), as a read-only view of the wiped
        memory. Handle with care."""
        return self._buffer.view()[:32].toreadonly()

    def mask_secret_bytes(self) -> memoryview:
        """The 32-byte X25519 secret of the masks, as a read-only view."""
        if not self.has_mask_key:
            raise KeyFileError(f"the key {self.fingerprint} has no mask key: make a new key "
                               "pair with velmora keygen")
        return self._buffer.view()[32:64].toreadonly()

    def export_secret(self) -> builtins.bytes:
        """The key file's body (the secret bytes), asked for explicitly: an immutable copy
        that this object cannot wipe. ``SecretKey(data)`` takes it back."""
        with self._buffer.view() as view:
            return builtins.bytes(view)

    def wipe(self) -> None:
        """Zeroes the secret now; the key cannot be used afterwards."""
        self._buffer.wipe()

    def header(self) -> Header:
        """The header this key is saved with."""
        length = 64 if self.has_mask_key else 32
        return Header(Kind.SECRET_KEY, 1, length, owner=self._public.fingerprint_bytes)

    def save(self, path: PathLike, *, force: bool = False) -> None:
        """Writes the key file atomically with mode 0600; an existing file is replaced only
        with force, and a secret key file never (not even this key's: a secret key is lost
        for good once replaced)."""
        with self._buffer.view() as view:
            write_framed(path, self.header(), view, secret=True, force=force)

    def __reduce__(self) -> Tuple[Any, ...]:
        raise TypeError("a SecretKey is not pickled: load it from its key file where it is "
                        "needed (velmora_party.load_secret_key), or call export_secret() to "
                        "copy the secret explicitly")

    def __repr__(self) -> str:
        return f"SecretKey(fingerprint={self.fingerprint}, secret not shown)"


class Framed:
    """A blob with its header: a store, a query component or decryption shares. The body is
    exactly the module's bytes (``bytes(obj.body)`` or ``velmora export-raw``).

    A body of None stands for the file ``name`` that was just written with this header: it
    is read (and checked against the header) when it is first used."""

    kind: Kind = Kind.STORE

    def __init__(self, header: Header, body: Optional[Body], name: str = "<memory>") -> None:
        self.header = header
        self._body = body
        self.name = name

    @property
    def body(self) -> Body:
        """The module's bytes."""
        if self._body is None:
            header, body = read_framed(self.name)
            if header != self.header:
                raise FormatError(f"{self.name} was replaced since it was written")
            self._body = body
        return self._body

    @body.setter
    def body(self, value: Body) -> None:
        self._body = value

    @property
    def count(self) -> int:
        """Rows of a store, records of a component or of shares."""
        return self.header.count

    @property
    def batch_id(self) -> str:
        """The random id of the batch (or of the store) as hex."""
        return self.header.id.hex()

    def save(self, path: PathLike, *, force: bool = False) -> None:
        """Writes header and body atomically; an existing file is replaced only with force
        (a secret key file never)."""
        write_framed(path, self.header, self.body, force=force)

    def verify(self) -> None:
        """FormatError unless the body has the length and checksum its header says (files
        are checked when loaded; this checks an object that came another way)."""
        _check_length(self)
        if len(self.body) != self.header.body_length:
            raise FormatError(f"{self.name} holds {len(self.body)} bytes, but its header "
                              f"says {self.header.body_length}")
        if self.header.compute_checksum(self.body) != self.header.checksum:
            raise FormatError(f"{self.name} is damaged: its checksum does not match its "
                              "contents")

    def __reduce__(self) -> Tuple[Any, ...]:
        # A mapped body is sent as bytes.
        return (type(self), (self.header, bytes(self.body), self.name))

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({describe(self.header.kind, self.header.role)}, "
                f"count={self.count}, id={self.batch_id[:16]})")


class Store(Framed):
    """A bank's store."""

    kind = Kind.STORE

    @property
    def key_rule(self) -> KeyRule:
        """How the rows' keys were made; queries against this store use the same rule."""
        return self.header.key_rule

    @property
    def form(self) -> StoreForm:
        """Hardened (the default) or compatible."""
        return self.header.form

    @property
    def built_at(self) -> Optional[datetime]:
        """When the store was built (UTC); None for a store made before it was recorded."""
        return _moment(self.header.built)

    @property
    def valid_until(self) -> Optional[datetime]:
        """The end of the store's validity (UTC); None when it has no end."""
        return _moment(self.header.valid_until)

    @property
    def key_columns(self) -> int:
        """The number of columns the keys were made from (0: not recorded)."""
        return self.header.key_columns


def _moment(seconds: int) -> Optional[datetime]:
    return datetime.fromtimestamp(seconds, timezone.utc) if seconds else None


class Component(Framed):
    """One component blob of a batch: alpha (to the sender bank), beta (to the receiver
    bank), gamma or delta (which stay with the tessara party)."""

    kind = Kind.COMPONENT

    @property
    def role(self) -> Role:
        """Which component this is."""
        return self.header.role


class Shares(Framed):
    """A bank's decryption shares of alpha (sender bank) or beta (receiver bank)."""

    kind = Kind.SHARES

    @property
    def role(self) -> Role:
        """ALPHA for the sender bank's shares, BETA for the receiver bank's."""
        return self.header.role


class Canaries(Framed):
    """Where a batch's canary records are: k positions among its records, increasing, as
    8-byte little-endian integers. Only the tessara party has it: the banks cannot tell a
    canary from a transaction, and ``finish`` checks every canary before it reports a flag."""

    kind = Kind.CANARIES

    @property
    def positions(self) -> List[int]:
        """The positions, increasing."""
        data = builtins.bytes(self.body)
        return [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data), 8)]


F = TypeVar("F", bound=Framed)
_CLASSES = {Kind.STORE: Store, Kind.COMPONENT: Component, Kind.SHARES: Shares,
            Kind.CANARIES: Canaries}


def _kind_error(name: str, header: Header, wanted: str) -> KindError:
    found = describe(header.kind, header.role)
    hint = ""
    if header.kind == Kind.SECRET_KEY and wanted == "a public key":
        hint = ": pass the .pub file; a secret key never leaves its owner"
    return KindError(f"{name} is {found}, not {wanted}{hint}")


def load(path: PathLike, progress: Progress = None) -> "PublicKey | SecretKey | Framed":
    """Reads any toolkit file as its typed object (a secret key file must be private)."""
    name = os.fspath(path)
    if _peek_kind(name) == Kind.SECRET_KEY:
        return load_secret_key(name)
    header, body = read_framed(name, progress)
    if header.kind == Kind.SECRET_KEY:  # replaced since it was peeked at
        return load_secret_key(name)
    if header.kind == Kind.PUBLIC_KEY:
        if header.body_length not in (32, 64):
            raise FormatError(f"{name} holds a key of {header.body_length} bytes, not 32 or 64")
        data = builtins.bytes(body)
        key = PublicKey(data[:32], data[32:] or None)
        if key.fingerprint != header.owner.hex():
            raise FormatError(f"{name} is damaged: its key does not match its fingerprint")
        return key
    cls = _CLASSES[header.kind]
    obj = cls(header, body, name)
    _check_length(obj)
    return obj


def _peek_kind(name: str) -> Optional[Kind]:
    """The kind byte of a file's header, unchecked (None when there is none to read)."""
    try:
        with open(name, "rb") as f:
            first = f.read(HEADER_BYTES)
    except OSError as e:
        raise FormatError(f"cannot read {name}: {e.strerror}") from None
    try:
        return Header.unpack(first, name).kind
    except FormatError:
        return None


def _check_length(obj: Framed) -> None:
    header = obj.header
    try:
        expected = (_native.store_size(header.count) if header.kind == Kind.STORE
                    else 8 * header.count if header.kind == Kind.CANARIES
                    else 32 * header.count)
    except (CorruptInputError, OverflowError):
        raise FormatError(f"{obj.name} says {header.count} rows, more than a store can hold: "
                          "it is damaged or altered") from None
    if header.body_length != expected:
        raise FormatError(f"{obj.name} says {header.count} records but holds "
                          f"{header.body_length} bytes, not {expected}")


def load_public_key(path: PathLike) -> PublicKey:
    """Reads a public key file; a secret key file here is a KindError."""
    name = os.fspath(path)
    if _peek_kind(name) == Kind.SECRET_KEY:
        raise KindError(f"{name} is a secret key, not a public key: pass the .pub file; a "
                        "secret key never leaves its owner")
    key = load(name)
    if not isinstance(key, PublicKey):
        assert isinstance(key, Framed)
        raise _kind_error(name, key.header, "a public key")
    return key


def load_secret_key(path: PathLike) -> SecretKey:
    """Reads a secret key file, which must be its owner's and private: it is opened once
    (never through a symbolic link), checked on its descriptor and read into wiped memory."""
    name = os.fspath(path)
    file = read_private_file(name, HEADER_BYTES + 64)
    with file.view() as data:
        header = Header.unpack(builtins.bytes(data[:HEADER_BYTES]), name)
        if header.kind != Kind.SECRET_KEY:
            file.wipe()
            raise _kind_error(name, header, "a secret key")
        check_length(name, header, len(data))
        body = data[HEADER_BYTES:]
        if header.body_length not in (32, 64):
            file.wipe()
            raise FormatError(f"{name} holds a key of {header.body_length} bytes, not 32 or 64")
        check_checksum(name, header, body)
        key = SecretKey(body)
        body.release()
    file.wipe()
    if key.fingerprint != header.owner.hex():
        raise FormatError(f"{name} is damaged: its key does not match its fingerprint")
    return key


def load_as(cls: Type[F], path: PathLike, role: Optional[Role] = None,
            progress: Progress = None) -> F:
    """Reads a file that must be of cls's kind (and of the role, when given)."""
    name = os.fspath(path)
    wanted = describe(cls.kind, role or Role.NONE)
    if _peek_kind(name) == Kind.SECRET_KEY and not issubclass(cls, SecretKey):
        raise KindError(f"{name} is {describe(Kind.SECRET_KEY, Role.NONE)}, not {wanted}")
    obj = load(name, progress)
    if not isinstance(obj, cls):
        if isinstance(obj, (PublicKey, SecretKey)):
            kind = Kind.PUBLIC_KEY if isinstance(obj, PublicKey) else Kind.SECRET_KEY
            raise KindError(f"{name} is {describe(kind, Role.NONE)}, not {wanted}")
        raise _kind_error(name, obj.header, wanted)
    if role is not None and obj.header.role != role:
        raise _kind_error(name, obj.header, wanted)
    return obj


__all__ = ["PublicKey", "SecretKey", "Framed", "Store", "Component", "Shares", "Canaries", "load",
           "load_public_key", "load_secret_key", "load_as"]
