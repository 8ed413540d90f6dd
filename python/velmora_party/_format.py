"""The file format of what the parties exchange.

Every file is a 128-byte header followed by the body, which is exactly the module's bytes
(a key, a store, a component blob or a share blob). All integers are little-endian:

======  ====  =====================================================================
offset  size  field
======  ====  =====================================================================
0       8     magic ``89 56 45 4C 4D 4F 52 41`` (0x89 then ``VELMORA``)
8       2     format version (1)
10      1     kind: 1 public key, 2 secret key, 3 store, 4 component, 5 shares,
              6 canary positions
11      1     role: components 1 alpha, 2 beta, 3 gamma, 4 delta; shares 1 of alpha
              (sender bank), 2 of beta (receiver bank); 0 otherwise
12      1     key rule of a store: 1 length-prefixed, 2 plain; 0 otherwise
13      1     store form: 1 hardened, 2 compatible; 0 otherwise
14      1     a store's number of key columns; 0 otherwise
15      1     zero
16      8     count: rows of a store, records of a component or shares, canaries of
              a batch, 1 for a key
24      8     body length in bytes
32      16    id: the store's random id, or the batch's random id
48      16    the sender store's id (gamma, delta, canaries; alpha and the sender
              bank's shares), else zero
64      16    the receiver store's id (gamma, delta, canaries; beta and the receiver
              bank's shares), else zero
80      8     fingerprint of the owner's public key (key files: the key; stores: the
              bank; shares: the bank that decrypted), else zero
88      8     fingerprint of the sender bank's public key (components, shares)
96      8     fingerprint of the receiver bank's public key (components, shares)
104     8     fingerprint of the tessara party's public key (gamma, delta, canaries),
              else zero
112     16    XXH3-128 of header bytes 0..111 followed by the body (canonical form)
======  ====  =====================================================================

A store names no other store and no other party's key, so it keeps its own facts in those
fields (zero in a store made before they were recorded: unknown):

======  ====  =====================================================================
offset  size  store field
======  ====  =====================================================================
14      1     number of key columns (0: unknown)
48      8     when it was built: seconds since 1970-01-01 UTC (0: unknown)
56      8     end of its validity: seconds since 1970-01-01 UTC (0: no limit)
64      16    the 4-byte digest of the name of each of its first 4 key columns
88      8     the digest of all its key columns' names, in order (0: no names, the
              rows had none)
96      8     the typical length in characters of each of its first 8 key columns,
              one byte each (0: none, or not recorded)
104     8     zero
======  ====  =====================================================================

A bank's alpha or beta names only what that bank needs: its own key and store, the
batch, and the counterpart bank's key (the key its masks are agreed with); the other
bank's store and the tessara party's key are zero there.

A key file's body is its 32-byte key, followed for keys made since masks were added by the
32-byte X25519 key its masks are agreed with (body length 64).

A fingerprint is the first 8 bytes of SHA-256 over ``b"velmora key\\x00"`` and the
32-byte public key; a secret key's fingerprint is its public key's. A column name's digest
is the first 4 bytes of SHA-256 over ``b"velmora column\\x00"`` and the name's UTF-8 (NFC,
trimmed); the digest of all names the first 8 bytes of SHA-256 over ``b"velmora
columns\\x00"`` and, for each name in order, its length as 4 bytes and its UTF-8. The
checksum finds accidents (truncation, altered bytes), not a forger: the files travel over
channels that the parties authenticate themselves.
"""

from __future__ import annotations

import enum
import errno
import hashlib
import io
import mmap
import os
import stat
import struct
import tempfile
import unicodedata
from contextlib import contextmanager
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, Optional, Sequence, Union

from . import _native
from ._errors import FormatError, OutputError

MAGIC = b"\x89VELMORA"
VERSION = 1
HEADER_BYTES = 128
_LAYOUT = struct.Struct("<8sHBBBBBBQQ16s16s16s8s8s8s8s16s")
_TIMES = struct.Struct("<QQ")
assert _LAYOUT.size == HEADER_BYTES

PathLike = Union[str, "os.PathLike[str]"]
Progress = Optional[Callable[[int, int], object]]
ZERO_ID = bytes(16)
ZERO_FINGERPRINT = bytes(8)
# No file is longer than this: a count or length beyond it in a header cannot be right.
MAX_LENGTH = (1 << 63) - 1
# Bodies are read and written in stretches of this size, so that Ctrl-C is seen between them.
_STRETCH = 1 << 26


class Kind(enum.IntEnum):
    """What a file holds."""

    PUBLIC_KEY = 1
    SECRET_KEY = 2
    STORE = 3
    COMPONENT = 4
    SHARES = 5
    CANARIES = 6


class Role(enum.IntEnum):
    """Which component (or whose shares) a file holds."""

    NONE = 0
    ALPHA = 1
    BETA = 2
    GAMMA = 3
    DELTA = 4


class KeyRule(enum.IntEnum):
    """How a row's key is made from its cells (see README, "Running the parties")."""

    NONE = 0
    LENGTH_PREFIXED = 1
    PLAIN = 2

    @property
    def label(self) -> str:
        """The name used on the command line."""
        return {0: "none", 1: "len-prefixed", 2: "plain"}[int(self)]

    @classmethod
    def parse(cls, text: str) -> "KeyRule":
        """The rule named on the command line: ``len-prefixed`` or ``plain``."""
        for rule in (cls.LENGTH_PREFIXED, cls.PLAIN):
            if rule.label == text:
                return rule
        raise ValueError(f"unknown key rule {text!r}: use len-prefixed or plain")


class StoreForm(enum.IntEnum):
    """A store's values: hardened (the toolkit's default) or compatible (the module's)."""

    NONE = 0
    HARDENED = 1
    COMPATIBLE = 2


KIND_NAMES = {Kind.PUBLIC_KEY: "a public key", Kind.SECRET_KEY: "a secret key",
              Kind.STORE: "a store", Kind.COMPONENT: "a query component",
              Kind.SHARES: "decryption shares", Kind.CANARIES: "the canary positions of a batch"}


def describe(kind: Kind, role: Role) -> str:
    """Words for a kind and role, as messages use them."""
    if kind == Kind.COMPONENT and role != Role.NONE:
        return f"the {role.name.lower()} component of a batch"
    if kind == Kind.SHARES and role in (Role.ALPHA, Role.BETA):
        side = "sender" if role == Role.ALPHA else "receiver"
        return f"the {side} bank's shares (of {role.name.lower()})"
    return KIND_NAMES.get(kind, f"an unknown kind ({int(kind)})")


def fingerprint(public_key: bytes) -> bytes:
    """The 8-byte fingerprint of a 32-byte public key."""
    return hashlib.sha256(b"velmora key\x00" + bytes(public_key)).digest()[:8]


def column_name(name: str) -> bytes:
    """A key column's name as its digests take it: NFC, trimmed, UTF-8."""
    return unicodedata.normalize("NFC", name).strip().encode()


def column_digest(name: str) -> bytes:
    """The 4-byte digest of one key column's name."""
    return hashlib.sha256(b"velmora column\x00" + column_name(name)).digest()[:4]


def columns_digest(names: Sequence[str]) -> bytes:
    """The 8-byte digest of a store's key column names, in order."""
    parts = [len(n).to_bytes(4, "little") + n for n in map(column_name, names)]
    return hashlib.sha256(b"velmora columns\x00" + b"".join(parts)).digest()[:8]


# How many key columns a store header describes one by one (the rest only by their count
# and the digest of all names).
NAMED_COLUMNS = 4
WIDTH_COLUMNS = 8


@dataclass(frozen=True)
class Header:
    """The 128-byte header of a toolkit file (see the module docstring for the bytes).

    A store's own facts (``key_columns`` to ``widths``) sit where other kinds name stores
    and parties; a header of one kind with fields of the other set is refused."""

    kind: Kind
    count: int
    body_length: int
    role: Role = Role.NONE
    key_rule: KeyRule = KeyRule.NONE
    form: StoreForm = StoreForm.NONE
    id: bytes = ZERO_ID
    sender_store: bytes = ZERO_ID
    receiver_store: bytes = ZERO_ID
    owner: bytes = ZERO_FINGERPRINT
    sender: bytes = ZERO_FINGERPRINT
    receiver: bytes = ZERO_FINGERPRINT
    tessara: bytes = ZERO_FINGERPRINT
    checksum: bytes = bytes(16)
    version: int = VERSION
    key_columns: int = 0
    built: int = 0
    valid_until: int = 0
    column_digests: bytes = bytes(4 * NAMED_COLUMNS)
    columns_digest: bytes = ZERO_FINGERPRINT
    widths: bytes = bytes(WIDTH_COLUMNS)

    def __post_init__(self) -> None:
        store_fields = (self.key_columns, self.built, self.valid_until,
                        any(self.column_digests), any(self.columns_digest), any(self.widths))
        other_fields = (self.sender_store, self.receiver_store, self.sender, self.receiver,
                        self.tessara)
        if self.kind == Kind.STORE and any(map(any, other_fields)):
            raise ValueError("a store's header names no other store and no other party")
        if self.kind != Kind.STORE and any(store_fields):
            raise ValueError("only a store's header holds key columns, times and widths")
        if (not 0 <= self.key_columns <= 255 or len(self.column_digests) != 4 * NAMED_COLUMNS
                or len(self.columns_digest) != 8 or len(self.widths) != WIDTH_COLUMNS):
            raise ValueError("key columns are 0 to 255, with 16 bytes of name digests, 8 of "
                             "their digest and 8 of widths")

    def pack(self) -> bytes:
        """The 128 header bytes."""
        if self.kind == Kind.STORE:
            slots = (_TIMES.pack(self.built, self.valid_until), self.column_digests,
                     self.columns_digest, self.widths, ZERO_FINGERPRINT)
        else:
            slots = (self.sender_store, self.receiver_store, self.sender, self.receiver,
                     self.tessara)
        return _LAYOUT.pack(MAGIC, self.version, int(self.kind), int(self.role),
                            int(self.key_rule), int(self.form), self.key_columns, 0,
                            self.count, self.body_length, self.id, slots[0], slots[1],
                            self.owner, slots[2], slots[3], slots[4], self.checksum)

    @classmethod
    def unpack(cls, data: bytes, name: str) -> "Header":
        """Reads a header; FormatError names the file when it is not one of ours."""
        if len(data) < len(MAGIC) or data[:len(MAGIC)] != MAGIC:
            raise FormatError(f"{name} is not a velmora file (no velmora header); "
                              "raw module bytes have no header")
        if len(data) < HEADER_BYTES:
            raise FormatError(f"{name} is truncated: its header is cut short")
        (_, version, kind, role, rule, form, columns, _, count, body_length, ident, first,
         second, owner, third, fourth, fifth, checksum) = _LAYOUT.unpack(data[:HEADER_BYTES])
        if version != VERSION:
            raise FormatError(f"{name} has format version {version}; this toolkit reads "
                              f"version {VERSION}")
        if count > MAX_LENGTH or body_length > MAX_LENGTH:
            raise FormatError(f"{name} has a header with impossible values (a count or length "
                              "of 2^63 or more): it is damaged or altered")
        try:
            common: Dict[str, Any] = dict(
                kind=Kind(kind), count=count, body_length=body_length, role=Role(role),
                key_rule=KeyRule(rule), form=StoreForm(form), id=ident, owner=owner,
                checksum=checksum, version=version)
            if kind == Kind.STORE:
                built, valid_until = _TIMES.unpack(first)
                return cls(**common, key_columns=columns, built=built,
                           valid_until=valid_until, column_digests=second,
                           columns_digest=third, widths=fourth)
            return cls(**common, sender_store=first, receiver_store=second, sender=third,
                       receiver=fourth, tessara=fifth)
        except ValueError:
            raise FormatError(f"{name} has a header with unknown values (altered?)") from None

    def compute_checksum(self, body: "memoryview | bytes | bytearray | mmap.mmap",
                         progress: Progress = None) -> bytes:
        """XXH3-128 of the header's first 112 bytes and the body."""
        return _native.checksum([self.pack()[:112], body], progress)

    def sealed(self, body: "memoryview | bytes | bytearray | mmap.mmap",
               progress: Progress = None) -> "Header":
        """This header with its checksum over the body."""
        return replace(self, checksum=self.compute_checksum(body, progress))


def read_framed(path: PathLike, progress: Progress = None) -> "tuple[Header, memoryview]":
    """Reads a toolkit file: its header and its body, after checking the length and the
    checksum. The body is read into memory of this process's own (a read-only view of it),
    and the checksum is checked on those bytes: a file replaced or cut short while a step
    uses it can neither crash the step nor change what it computes."""
    name = os.fspath(path)
    try:
        with open(name, "rb", buffering=0) as f:
            size = os.fstat(f.fileno()).st_size
            header = Header.unpack(_read_up_to(f, HEADER_BYTES), name)
            check_length(name, header, size)
            body = _read_body(f, name, header.body_length)
    except OSError as e:
        raise FormatError(f"cannot read {name}: {e.strerror}") from None
    check_checksum(name, header, body, progress)
    return header, body


def _read_up_to(f: io.FileIO, count: int) -> bytes:
    """Up to count bytes from a raw file (fewer only at its end)."""
    parts = []
    while count > 0:
        part = f.read(count)
        if not part:
            break
        parts.append(part)
        count -= len(part)
    return b"".join(parts)


def zeroed(length: int) -> memoryview:
    """length writable bytes of zeros in memory of this process's own, from the system's
    zeroed pages: nothing is written until it is used (a bytearray would clear it all
    first, which takes seconds for a large store and cannot be interrupted), and it goes
    back to the system as soon as the last view of it does."""
    if length == 0:
        return memoryview(bytearray())
    return memoryview(mmap.mmap(-1, length, flags=mmap.MAP_PRIVATE))


def _read_body(f: io.FileIO, name: str, length: int) -> memoryview:
    """length bytes from f into memory of this process's own, a stretch at a time."""
    if length == 0:
        return memoryview(b"")
    view = zeroed(length)
    done = 0
    while done < length:
        with view[done:done + _STRETCH] as stretch:
            got = f.readinto(stretch)
        if not got:
            raise FormatError(f"{name} was cut short while it was read ({length - done} bytes "
                              "missing): was it replaced meanwhile?")
        done += got
    if f.read(1):
        raise FormatError(f"{name} grew while it was read: was it replaced meanwhile?")
    return view.toreadonly()


def check_length(name: str, header: Header, size: int) -> None:
    """FormatError unless a file of size bytes holds exactly the header and its body."""
    if size != HEADER_BYTES + header.body_length:
        missing = HEADER_BYTES + header.body_length - size
        what = (f"truncated: {missing} bytes are missing" if missing > 0
                else f"{-missing} bytes longer than its header says")
        raise FormatError(f"{name} is {what}")


def check_checksum(name: str, header: Header, body: "memoryview | bytes | bytearray",
                   progress: Progress = None) -> None:
    """FormatError unless the header's checksum matches the body."""
    if header.compute_checksum(body, progress) != header.checksum:
        raise FormatError(f"{name} is damaged: its checksum does not match its contents "
                          "(altered or truncated in transit)")


def is_secret_key_file(path: str) -> bool:
    """Whether path is a regular file whose header says secret key (not following a
    symbolic link: replacing a link leaves what it points to alone)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOENT):
            return False
        raise OutputError(f"{path} exists and cannot be read to check what it is "
                          f"({e.strerror}); remove it yourself if it is to go") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        first = os.read(fd, 11)
    finally:
        os.close(fd)
    return first[:len(MAGIC)] == MAGIC and len(first) == 11 and first[10] == Kind.SECRET_KEY


def check_output(path: PathLike, force: bool = False) -> None:
    """OutputError unless path may be written: it does not exist, or force is given and it
    is neither a directory nor a secret key file (those are never replaced)."""
    name = os.fspath(path)
    if not os.path.lexists(name):
        return
    if os.path.isdir(name) and not os.path.islink(name):
        raise OutputError(f"{name} is a directory; name a file to write", errno.EISDIR)
    if is_secret_key_file(name):
        raise OutputError(f"{name} is a secret key; velmora never replaces one, not even "
                          "with --force (remove it yourself if it is to go)")
    if not force:
        raise OutputError(f"{name} exists; pass --force to replace it")


def no_space(error: OSError, name: str, needed: Optional[int] = None) -> OSError:
    """A full file system (or quota) as one line naming the output; other errors as they
    are."""
    if error.errno not in (errno.ENOSPC, errno.EDQUOT) or isinstance(error, OutputError):
        return error
    what = "no space left on the device" if error.errno == errno.ENOSPC else "disk quota exceeded"
    size = f" ({needed} bytes needed)" if needed is not None else ""
    return OutputError(f"{what} for {name}{size}", error.errno)


def make_temp(directory: str, base: str, name: str,
              needed: Optional[int] = None) -> "tuple[int, str]":
    """A new hidden temporary file ``.base.*.partial`` in directory (descriptor, path); an
    OutputError naming the output when it cannot be made."""
    try:
        return tempfile.mkstemp(prefix=f".{base}.", suffix=".partial", dir=directory)
    except OSError as e:
        replaced = no_space(e, name, needed)
        if replaced is e:
            replaced = OutputError(f"cannot write {name}: {e.strerror}", e.errno or errno.EIO)
        raise replaced from None


def reserve(fd: int, size: int, name: str) -> None:
    """Takes size bytes of the file system for fd's file now, so that a full disk is an
    error before any work rather than part way through. A file system that cannot reserve
    (EOPNOTSUPP) is left to report ENOSPC on the writes themselves."""
    if size == 0:
        return
    try:
        os.posix_fallocate(fd, 0, size)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
            return
        raise no_space(e, name, size) from None


def write_all(fd: int, data: "bytes | bytearray | memoryview") -> None:
    """Writes all of data at fd's position, a stretch at a time."""
    with memoryview(data) as view, view.cast("B") as flat:
        done = 0
        while done < len(flat):
            with flat[done:done + _STRETCH] as stretch:
                done += os.write(fd, stretch)


@contextmanager
def atomic_output(path: PathLike, secret: bool = False, *, force: bool = False,
                  size: Optional[int] = None) -> Iterator[int]:
    """A temporary file beside path, yielded as a file descriptor open for writing; moved to
    path when the block ends normally, removed on any exception (KeyboardInterrupt
    included). Mode 0600 for secret files, else 0666 less the umask.

    An existing path is refused (OutputError) unless force is given, and a secret key file
    or a directory even then (check_output); without force the file is linked into place,
    so that one that appeared meanwhile is not replaced either. With size, that much space
    is reserved first. A full file system is an OutputError naming path."""
    target = os.fspath(path)
    check_output(target, force)
    directory = os.path.dirname(target) or "."
    base = os.path.basename(target)
    fd, temp = make_temp(directory, base, target, size)
    try:
        if not secret:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)
        if size is not None:
            reserve(fd, size, target)
        yield fd
        os.fsync(fd)
        os.close(fd)
        fd = -1
        _publish(temp, target, force)
    except BaseException as e:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(temp)
        except OSError:
            pass
        if isinstance(e, OSError):
            replaced = no_space(e, target, size)
            if replaced is not e:
                raise replaced from None
        raise


def _publish(temp: str, target: str, force: bool) -> None:
    """Moves the finished temporary file to target: replacing it with force (never a secret
    key file), else only if target does not exist (a hard link fails if it does)."""
    if force:
        check_output(target, force=True)
        os.replace(temp, target)
        return
    try:
        os.link(temp, target)
    except FileExistsError:
        raise OutputError(f"{target} exists; pass --force to replace it") from None
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
            raise
        check_output(target, force=False)  # a file system without hard links
        os.replace(temp, target)
        return
    os.unlink(temp)


def write_framed(path: PathLike, header: Header, body: "bytes | bytearray | memoryview",
                 secret: bool = False, *, force: bool = False) -> Header:
    """Writes header (sealed over body) and body atomically; gives the sealed header."""
    sealed = header.sealed(body)
    with atomic_output(path, secret, force=force,
                       size=HEADER_BYTES + memoryview(body).nbytes) as fd:
        write_all(fd, sealed.pack())
        write_all(fd, body)
    return sealed


class FramedOutput:
    """What framed_output yields: ``body``, the writable body to fill in; once the block has
    ended, ``header`` is the sealed header and ``body`` a read-only view of what was
    written."""

    def __init__(self, header: Header, body: memoryview) -> None:
        self.header = header
        self.body = body


@contextmanager
def framed_output(path: PathLike, header: Header, progress: Progress = None, *,
                  force: bool = False) -> Iterator[FramedOutput]:
    """Writes a file whose body is filled in by the block: the file's space is reserved
    first (a full disk fails here, before any work), the body is filled in memory of this
    process's own (never a mapping of the file, which a full disk or a truncation would
    turn into SIGBUS), then the header is sealed over it and both are written and moved to
    path (see atomic_output). Nothing is left on an exception."""
    length = header.body_length
    with atomic_output(path, force=force, size=HEADER_BYTES + length) as fd:
        body = zeroed(length)
        out = FramedOutput(header, body)
        try:
            yield out
            out.header = header.sealed(body, progress)
            write_all(fd, out.header.pack())
            write_all(fd, body)
        except BaseException:
            out.body = memoryview(b"")
            try:
                body.release()
            except BufferError:  # the caller still holds a view: the collector frees it
                pass
            raise
    out.body = body.toreadonly()
