"""Typed keys and framed blobs: each knows its header, checks what it is given, and saves
itself atomically."""

from __future__ import annotations

import builtins
import os
from typing import Any, Optional, Tuple, Type, TypeVar, Union

from . import _native
from ._errors import FormatError, KindError
from ._format import (Header, Kind, KeyRule, PathLike, Progress, Role, StoreForm,
                      check_private_file, describe, fingerprint, read_framed, write_framed)

Body = Union[bytes, bytearray, memoryview]


class PublicKey:
    """A party's public key (32 bytes). ``fingerprint`` is a short hex name for it."""

    kind = Kind.PUBLIC_KEY

    def __init__(self, data: builtins.bytes) -> None:
        data = builtins.bytes(data)
        if len(data) != 32:
            raise KindError(f"a public key is 32 bytes, not {len(data)}")
        self._data = data

    @property
    def bytes(self) -> builtins.bytes:
        """The 32-byte point encoding (the module's public key)."""
        return self._data

    @property
    def fingerprint(self) -> str:
        """16 hex digits naming the key."""
        return fingerprint(self._data).hex()

    @property
    def fingerprint_bytes(self) -> builtins.bytes:
        """The 8-byte fingerprint as it is stored in headers."""
        return fingerprint(self._data)

    def header(self) -> Header:
        """The header this key is saved with."""
        return Header(Kind.PUBLIC_KEY, 1, 32, owner=self.fingerprint_bytes)

    def save(self, path: PathLike) -> None:
        """Writes the key file atomically."""
        write_framed(path, self.header(), self._data)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PublicKey) and other._data == self._data

    def __hash__(self) -> int:
        return hash(self._data)

    def __repr__(self) -> str:
        return f"PublicKey(fingerprint={self.fingerprint})"


class SecretKey:
    """A party's secret key. Its repr shows only the fingerprint of its public key."""

    kind = Kind.SECRET_KEY

    def __init__(self, data: bytes) -> None:
        if len(data) != 32:
            raise KindError(f"a secret key is 32 bytes, not {len(data)}")
        self._data = bytes(data)
        self._public = PublicKey(_native.public_key_of(self._data))

    @property
    def public_key(self) -> PublicKey:
        """The matching public key."""
        return self._public

    @property
    def fingerprint(self) -> str:
        """The fingerprint of the matching public key."""
        return self._public.fingerprint

    def secret_bytes(self) -> bytes:
        """The 32 secret bytes (the module's secret key). Handle with care."""
        return self._data

    def header(self) -> Header:
        """The header this key is saved with."""
        return Header(Kind.SECRET_KEY, 1, 32, owner=self._public.fingerprint_bytes)

    def save(self, path: PathLike) -> None:
        """Writes the key file atomically with mode 0600."""
        write_framed(path, self.header(), self._data, secret=True)

    def __repr__(self) -> str:
        return f"SecretKey(fingerprint={self.fingerprint}, secret not shown)"


class Framed:
    """A blob with its header: a store, a query component or decryption shares. The body is
    exactly the module's bytes (``bytes(obj.body)`` or ``velmora export-raw``)."""

    kind: Kind = Kind.STORE

    def __init__(self, header: Header, body: Body, name: str = "<memory>") -> None:
        self.header = header
        self.body = body
        self.name = name

    @property
    def count(self) -> int:
        """Rows of a store, records of a component or of shares."""
        return self.header.count

    @property
    def batch_id(self) -> str:
        """The random id of the batch (or of the store) as hex."""
        return self.header.id.hex()

    def save(self, path: PathLike) -> None:
        """Writes header and body atomically."""
        write_framed(path, self.header, self.body)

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


F = TypeVar("F", bound=Framed)
_CLASSES = {Kind.STORE: Store, Kind.COMPONENT: Component, Kind.SHARES: Shares}


def _kind_error(name: str, header: Header, wanted: str) -> KindError:
    found = describe(header.kind, header.role)
    hint = ""
    if header.kind == Kind.SECRET_KEY and wanted == "a public key":
        hint = ": pass the .pub file; a secret key never leaves its owner"
    return KindError(f"{name} is {found}, not {wanted}{hint}")


def load(path: PathLike, progress: Progress = None) -> "PublicKey | SecretKey | Framed":
    """Reads any toolkit file as its typed object (a secret key file must be private)."""
    name = os.fspath(path)
    header, body = read_framed(name, progress)
    if header.kind == Kind.SECRET_KEY:
        check_private_file(name)
    if header.kind in (Kind.PUBLIC_KEY, Kind.SECRET_KEY):
        if header.body_length != 32:
            raise FormatError(f"{name} holds a key of {header.body_length} bytes, not 32")
        key: "PublicKey | SecretKey" = (PublicKey(bytes(body)) if header.kind == Kind.PUBLIC_KEY
                                        else SecretKey(bytes(body)))
        if key.fingerprint != header.owner.hex():
            raise FormatError(f"{name} is damaged: its key does not match its fingerprint")
        return key
    cls = _CLASSES[header.kind]
    obj = cls(header, body, name)
    _check_length(obj)
    return obj


def _check_length(obj: Framed) -> None:
    header = obj.header
    expected = (_native.store_size(header.count) if header.kind == Kind.STORE
                else 32 * header.count)
    if header.body_length != expected:
        raise FormatError(f"{obj.name} says {header.count} records but holds "
                          f"{header.body_length} bytes, not {expected}")


def load_public_key(path: PathLike) -> PublicKey:
    """Reads a public key file; a secret key file here is a KindError."""
    name = os.fspath(path)
    header, body = read_framed(name)
    if header.kind != Kind.PUBLIC_KEY:
        raise _kind_error(name, header, "a public key")
    key = load(name)
    assert isinstance(key, PublicKey)
    return key


def load_secret_key(path: PathLike) -> SecretKey:
    """Reads a secret key file, which only its owner may be able to read."""
    name = os.fspath(path)
    check_private_file(name)
    header, _ = read_framed(name)
    if header.kind != Kind.SECRET_KEY:
        raise _kind_error(name, header, "a secret key")
    key = load(name)
    assert isinstance(key, SecretKey)
    return key


def load_as(cls: Type[F], path: PathLike, role: Optional[Role] = None,
            progress: Progress = None) -> F:
    """Reads a file that must be of cls's kind (and of the role, when given)."""
    name = os.fspath(path)
    obj = load(name, progress)
    wanted = describe(cls.kind, role or Role.NONE)
    if not isinstance(obj, cls):
        if isinstance(obj, (PublicKey, SecretKey)):
            kind = Kind.PUBLIC_KEY if isinstance(obj, PublicKey) else Kind.SECRET_KEY
            raise KindError(f"{name} is {describe(kind, Role.NONE)}, not {wanted}")
        raise _kind_error(name, obj.header, wanted)
    if role is not None and obj.header.role != role:
        raise _kind_error(name, obj.header, wanted)
    return obj


__all__ = ["PublicKey", "SecretKey", "Framed", "Store", "Component", "Shares", "load",
           "load_public_key", "load_secret_key", "load_as"]
