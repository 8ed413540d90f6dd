"""The tessara party's batches: queries with canary records hidden among them, the batch's
files, and ``finish``, which checks every canary before it reports a flag.

A canary is a record whose correct summed share the tessara party knows: alpha = u·B,
beta = v·B, gamma = w·B and delta = u·P_s + v·P_r + w·T for fresh u, v, w, so that honest
shares give its flag True. Its alpha and beta are uniform points of the prime-order
subgroup, like every blinded component, so a bank cannot tell canaries from transactions;
they sit at positions drawn afresh for each batch, which only the tessara party keeps (the
batch's ``canaries`` file). A bank that returns wrong shares for a fraction f of the records
passes all k canaries with probability at most (1 - f)^k: with the default k = 135, a bank
that corrupts 5 % of the records is caught with probability above 0.999.
"""

from __future__ import annotations

import errno
import fcntl
import mmap
import os
import secrets
import shutil
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import pyarrow as pa

from . import _native
from ._errors import (CorruptInputError, FormatError, KindError, MismatchError, OutputError,
                      RowError, WrongSharesError)
from ._format import (HEADER_BYTES, Header, Kind, PathLike, Progress, Role, check_output,
                      describe, make_temp, no_space, reserve, write_all)
from ._objects import Canaries, Component, Framed, PublicKey, SecretKey, Shares, Store, load
from ._parties import Rows, _require, component_name, row_keys
from ._rows import rows_table
from ._storecheck import (Duration, check_key_columns, check_not_empty, check_store_time,
                          split_columns)
from ._tables import RowsFile, iter_columns, row_count
from ._warnings import ValueCheck

# The canary records of a batch unless another number is asked for: (1 - 0.05)^135 < 0.001.
DEFAULT_CANARIES = 135
# Transactions per chunk of a query from a file: the chunk's text columns, their keys and the
# four component slices stay below about 300 bytes per transaction (with rows of two short
# cells per side), so about 80 MB, beside the two stores, which are mapped.
QUERY_CHUNK_ROWS = 1 << 18
ROLES = ("alpha", "beta", "gamma", "delta")
_ROLE_OF = {"alpha": Role.ALPHA, "beta": Role.BETA, "gamma": Role.GAMMA, "delta": Role.DELTA}
# Files that stay with the tessara party are private to it.
_PRIVATE = ("gamma", "delta", "canaries")
# The files of a batch directory, and the lock that one run at a time holds on it.
BATCH_FILES = ROLES + ("canaries",)
LOCK_FILE = ".velmora.lock"


@dataclass
class Batch:
    """One batch: alpha goes to the sender bank, beta to the receiver bank; gamma, delta and
    the canary positions stay with the tessara party. ``crafted`` counts the lookups (sender
    side, receiver side) whose store value had no prime-order part: an honest store never
    gives one, so a store that does was crafted (those transactions' flags are False)."""

    alpha: Component
    beta: Component
    gamma: Component
    delta: Component
    canaries: Canaries
    crafted: Tuple[int, int] = (0, 0)

    @property
    def batch_id(self) -> str:
        """The batch's random id as hex."""
        return self.gamma.batch_id

    @property
    def transactions(self) -> int:
        """The number of transactions (records less canaries)."""
        return self.gamma.count - self.canaries.count

    def save(self, directory: PathLike, *, force: bool = False) -> None:
        """Writes directory/alpha, beta, gamma, delta and canaries, all or none (the directory
        is created; gamma, delta and canaries with mode 0600). A directory that holds a
        batch already is refused unless force is given, which replaces the whole batch."""
        parts = {role: getattr(self, role) for role in ROLES + ("canaries",)}
        with BatchFiles(directory, force) as files:
            for name, obj in parts.items():
                files.write(name, obj.header, obj.body)

    @classmethod
    def load(cls, directory: PathLike) -> "Batch":
        """Reads a batch directory that query wrote (all five files)."""
        base = os.fspath(directory)
        parts: Dict[str, Any] = {}
        for name in ROLES + ("canaries",):
            path = os.path.join(base, name)
            obj = load(path)
            wanted = Canaries if name == "canaries" else Component
            if not isinstance(obj, Framed):
                raise KindError(f"{path} is {type(obj).__name__}, not the {name} of a batch")
            if not isinstance(obj, wanted) or (name != "canaries"
                                               and obj.header.role != _ROLE_OF[name]):
                found = describe(obj.header.kind, obj.header.role)
                raise KindError(f"{path} is {found}, not the {name} of a batch")
            parts[name] = obj
        for name, obj in parts.items():
            if obj.header.id != parts["gamma"].header.id:
                raise MismatchError(f"{os.path.join(base, name)} belongs to batch "
                                    f"{obj.header.id.hex()[:16]}, but gamma to batch "
                                    f"{parts['gamma'].header.id.hex()[:16]}")
        return cls(**parts)


def component_headers(sender_store: Store, receiver_store: Store, tessara_key: PublicKey,
                      count: int, batch_id: bytes, canaries: int) -> Dict[str, Header]:
    """The headers of a batch's alpha, beta, gamma, delta and canaries (checksums not yet
    sealed), for count records of which `canaries` are canaries. A bank's component names
    its own key and store, the batch and the counterpart bank's key (for the masks), and
    nothing else: not the other bank's store, not the tessara party's key."""
    s, r = sender_store.header, receiver_store.header
    common: Dict[str, Any] = dict(count=count, body_length=32 * count, id=batch_id,
                                  sender=s.owner, receiver=r.owner)
    full = dict(common, sender_store=s.id, receiver_store=r.id,
                tessara=tessara_key.fingerprint_bytes)
    headers = {
        "alpha": Header(Kind.COMPONENT, role=Role.ALPHA, sender_store=s.id, **common),
        "beta": Header(Kind.COMPONENT, role=Role.BETA, receiver_store=r.id, **common),
        "gamma": Header(Kind.COMPONENT, role=Role.GAMMA, **full),
        "delta": Header(Kind.COMPONENT, role=Role.DELTA, **full),
    }
    headers["canaries"] = Header(Kind.CANARIES, **dict(full, count=canaries,
                                                       body_length=8 * canaries))
    return headers


def check_query_inputs(sender_store: Store, receiver_store: Store, tessara_key: PublicKey,
                       sender_key: PublicKey, receiver_key: PublicKey, canaries: int, *,
                       max_store_age: Optional[Duration] = None, allow_empty: bool = False,
                       now: Optional[float] = None) -> None:
    """The kinds of a query's stores and keys, that each store is its bank's, is not empty
    (unless allow_empty), is within its validity and, with max_store_age, was built no
    longer ago than that (at `now`, default the current time); and the number of
    canaries."""
    _require(sender_store, Store, "a store", "the sender store")
    _require(receiver_store, Store, "a store", "the receiver store")
    _require(tessara_key, PublicKey, "a public key", "the tessara key")
    _require(sender_key, PublicKey, "a public key", "the sender bank's key")
    _require(receiver_key, PublicKey, "a public key", "the receiver bank's key")
    if sender_store.header.id == receiver_store.header.id:
        raise MismatchError("the same store is given as the sender and the receiver store")
    for store, key, side in ((sender_store, sender_key, "sender"),
                             (receiver_store, receiver_key, "receiver")):
        if store.header.owner != key.fingerprint_bytes:
            raise MismatchError(f"the {side} store was made by the bank whose key is "
                                f"{store.header.owner.hex()}, but the {side} bank's key given "
                                f"is {key.fingerprint}")
    if tessara_key.fingerprint_bytes in (sender_key.fingerprint_bytes,
                                         receiver_key.fingerprint_bytes):
        raise MismatchError("the tessara key is a bank's key: pass the tessara party's own "
                            "public key")
    if not isinstance(canaries, int) or canaries < 1:
        raise ValueError(f"a batch needs at least one canary record, not {canaries!r}")
    moment = time.time() if now is None else now
    for store, side in ((sender_store, "sender"), (receiver_store, "receiver")):
        check_not_empty(store.count, f"the {side} store has no rows", allow_empty,
                        "every transaction would get no match")
        check_store_time(store, side, max_store_age, moment)


def query_columns(store: Store, other: Store, columns: Sequence[str],
                  side: str) -> Tuple[List[str], List[str]]:
    """The transaction columns of one side (``mine=theirs`` or a name as the store's bank
    named it), after checking them against the store's key columns: the names to read
    from the transactions, and the store's names for them."""
    mine, theirs = split_columns(columns)
    check_key_columns(store, theirs, len(mine), side, other, list(columns))
    return mine, theirs


def side_rows(rows: Rows, columns: Optional[Sequence[str]], store: Store, other: Store,
              side: str, source: str) -> Tuple[pa.Table, List[str], ValueCheck]:
    """A side's rows as a table, the columns to read (a Table's named columns checked by
    query_columns, rows given as lists by their number of cells) and their value check."""
    if isinstance(rows, pa.Table):
        if columns is None:
            raise RowError(f"name the {side} columns that make a row's key")
        mine, theirs = query_columns(store, other, columns, side)
        return rows, mine, side_check(store, side, source, theirs)
    table, names = rows_table(rows)
    if len(rows):  # no rows say nothing of their cells
        check_key_columns(store, None, len(names), side, other)
    return table, names, side_check(store, side, source)


def side_check(store: Store, side: str, source: str,
               theirs: Optional[Sequence[str]] = None) -> ValueCheck:
    """The value warnings of one side's transactions against its store's widths."""
    return ValueCheck(source, store.header.widths, f"the {side} store", theirs)


def query_into(sender_keys: Any, receiver_keys: Any, sender_store: Store,
               receiver_store: Store, tessara_key: PublicKey, outputs: Sequence[Any],
               progress: Progress = None) -> Tuple[int, int]:
    """The native one-pass query of keys already made, into four writable buffers of 32
    bytes per transaction; gives the crafted lookups (sender side, receiver side)."""
    if len(sender_keys) != len(receiver_keys):
        raise MismatchError(f"{len(sender_keys)} sender rows but {len(receiver_keys)} "
                            "receiver rows: every transaction needs both")
    alpha, beta, gamma, delta = outputs
    crafted = _native.query(sender_keys, receiver_keys, sender_store.body,
                            receiver_store.body, tessara_key.bytes, alpha, beta, gamma, delta,
                            progress)
    return int(crafted[0]), int(crafted[1])


def draw_positions(records: int, canaries: int) -> List[int]:
    """`canaries` distinct positions among `records`, uniform, increasing (from the
    operating system's random source)."""
    return sorted(secrets.SystemRandom().sample(range(records), canaries))


def canary_records(sender_key: PublicKey, receiver_key: PublicKey, tessara_key: PublicKey,
                   count: int) -> List[bytearray]:
    """The alpha, beta, gamma and delta bodies of `count` fresh canary records."""
    bodies = [bytearray(32 * count) for _ in ROLES]
    _native.canaries(sender_key.bytes, receiver_key.bytes, tessara_key.bytes, *bodies)
    return bodies


def interleave(source: memoryview, canaries: memoryview, positions: Sequence[int],
               write: Callable[[memoryview], object]) -> None:
    """Writes the records of source (32 bytes each) with canary j at output position
    positions[j], in output order, through write."""
    taken = 0
    for j, position in enumerate(positions):
        before = position - j - taken  # transactions between the previous canary and this
        write(source[32 * taken:32 * (taken + before)])
        write(canaries[32 * j:32 * (j + 1)])
        taken += before
    write(source[32 * taken:])


def positions_body(positions: Sequence[int]) -> bytes:
    """The canaries file's body: the positions as 8-byte little-endian integers."""
    return b"".join(p.to_bytes(8, "little") for p in positions)


def query(sender_rows: Rows, receiver_rows: Rows, sender_store: Store, receiver_store: Store,
          tessara_key: PublicKey, sender_columns: Optional[Sequence[str]] = None,
          receiver_columns: Optional[Sequence[str]] = None, *, sender_key: PublicKey,
          receiver_key: PublicKey, canaries: int = DEFAULT_CANARIES,
          max_store_age: Optional[Duration] = None, allow_empty: bool = False,
          source: str = "the transactions", progress: Progress = None) -> Batch:
    """The tessara party's batch for transactions: one record per transaction, in order,
    with `canaries` canary records hidden among them and a fresh random batch id. Each
    side's keys follow its store's key rule. sender_key and receiver_key are the banks'
    public keys (each store must be its bank's): the canaries are made against them.

    The columns of a Table name each of the store's key columns in its order, either as
    the store's bank named it or as ``mine=theirs``; rows given as lists must have as many
    cells as the store has key columns. A store past its validity, or built longer ago
    than max_store_age (a timedelta or a text such as ``"1d"``), is refused, and so are no
    transactions and an empty store, unless allow_empty."""
    check_query_inputs(sender_store, receiver_store, tessara_key, sender_key, receiver_key,
                       canaries, max_store_age=max_store_age, allow_empty=allow_empty)
    s_table, s_columns, s_check = side_rows(sender_rows, sender_columns, sender_store,
                                            receiver_store, "sender", source)
    r_table, r_columns, r_check = side_rows(receiver_rows, receiver_columns, receiver_store,
                                            sender_store, "receiver", source)
    with s_check.active():
        senders = row_keys(s_table, s_columns, sender_store.key_rule, source)
    with r_check.active():
        receivers = row_keys(r_table, r_columns, receiver_store.key_rule, source)
    if len(senders) != len(receivers):
        raise MismatchError(f"{len(senders)} sender rows but {len(receivers)} receiver rows: "
                            "every transaction needs both")
    s_check.report()
    r_check.report()
    check_not_empty(len(senders), f"no transactions were read from {source}", allow_empty,
                    "the batch would hold only canaries")
    count = len(senders)
    plain = [bytearray(32 * count) for _ in ROLES]
    crafted = query_into(senders, receivers, sender_store, receiver_store, tessara_key, plain,
                         progress)
    records = count + canaries
    positions = draw_positions(records, canaries)
    extra = canary_records(sender_key, receiver_key, tessara_key, canaries)
    bodies = []
    for body, canary in zip(plain, extra):
        out = bytearray(32 * records)
        at = [0]

        def put(view: memoryview, out: bytearray = out, at: List[int] = at) -> None:
            out[at[0]:at[0] + len(view)] = view
            at[0] += len(view)

        interleave(memoryview(body), memoryview(canary), positions, put)
        bodies.append(out)
    headers = component_headers(sender_store, receiver_store, tessara_key, records,
                                secrets.token_bytes(16), canaries)
    alpha, beta, gamma, delta = (Component(headers[role].sealed(body), body)
                                 for role, body in zip(ROLES, bodies))
    where = positions_body(positions)
    return Batch(alpha, beta, gamma, delta, Canaries(headers["canaries"].sealed(where), where),
                 crafted)


class BatchFiles:
    """Writes a batch directory all or nothing: each file goes to a temporary file in the
    directory, and all are renamed into place when the block ends normally; on any
    exception (KeyboardInterrupt included) the temporary files are removed, and the
    directory too if this created it.

    A directory that holds a batch already (any of its five files) is refused unless force
    is given; with force the new batch replaces all five files (shares of the old batch no
    longer finish against it). While the block runs the directory is locked (an exclusive
    lock on its ``.velmora.lock``, which names this process): another run on the same
    directory fails at once instead of mixing two batches."""

    def __init__(self, directory: PathLike, force: bool = False) -> None:
        self.directory = os.fspath(directory)
        self.force = force
        self._created = False
        self._lock = -1
        self._temps: Dict[str, str] = {}
        self._headers: Dict[str, Header] = {}

    @staticmethod
    def check(directory: PathLike, force: bool = False) -> None:
        """OutputError unless directory may take a new batch: it does not exist, or it is a
        directory that holds no batch file, or force is given (a secret key file in a batch
        file's place is never replaced)."""
        name = os.fspath(directory)
        if not os.path.lexists(name):
            return
        if not os.path.isdir(name):
            raise OutputError(f"{name} exists and is not a directory: name a directory for "
                              "the batch", errno.ENOTDIR)
        found = [f for f in BATCH_FILES if os.path.lexists(os.path.join(name, f))]
        for f in found:
            check_output(os.path.join(name, f), force=True)
        if found and not force:
            raise OutputError(f"{name} holds a batch already ({', '.join(found)}); pass --force "
                              "to replace the whole batch")

    def __enter__(self) -> "BatchFiles":
        for attempt in range(3):
            try:
                os.makedirs(self.directory)
                self._created = True
            except FileExistsError:
                pass
            except OSError as e:
                raise no_space(e, self.directory) from None
            try:
                self._take_lock()
                break
            except FileNotFoundError:  # removed meanwhile by a run that failed
                self._created = False
                if attempt == 2:
                    raise
            except BaseException as e:
                # Another run's lock (or Ctrl-C): a directory made here goes only if it is
                # still empty, since another run may have begun in it.
                if self._created:
                    try:
                        os.rmdir(self.directory)
                    except OSError:
                        pass
                self._created = False
                if isinstance(e, OSError):
                    raise no_space(e, self.directory) from None
                raise
        try:
            self.check(self.directory, self.force)
        except BaseException:
            self._end(failed=True)
            raise
        return self

    def _take_lock(self) -> None:
        path = os.path.join(self.directory, LOCK_FILE)
        while True:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pid = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
                os.close(fd)
                holder = f" (pid {pid})" if pid.isdigit() else ""
                raise OutputError(f"{self.directory} is being written by another velmora "
                                  f"query{holder}: wait for it to end, or name another "
                                  "directory", errno.EBUSY) from None
            except BaseException:
                os.close(fd)
                raise
            # A run that just ended removes its lock file: hold the one that is there.
            try:
                current = os.stat(path, follow_symlinks=False)
            except FileNotFoundError:
                current = None
            if current is not None and os.path.samestat(os.fstat(fd), current):
                break
            os.close(fd)
        self._lock = fd
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)

    def temp(self, name: str, private: bool) -> Tuple[int, str]:
        """A new temporary file (descriptor, path) that becomes directory/name, or that is
        removed with the others."""
        fd, path = make_temp(self.directory, name, self.directory)
        self._temps[name] = path
        if not private:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)
        return fd, path

    def scratch(self, name: str) -> Tuple[int, str]:
        """A temporary file that is removed at the end whatever happens."""
        fd, path = make_temp(self.directory, name, self.directory)
        self._temps["." + name] = path
        return fd, path

    def write(self, name: str, header: Header, body: Any) -> None:
        """directory/name: the header sealed over body, then the body."""
        fd, _ = self.temp(name, name in _PRIVATE)
        try:
            reserve(fd, HEADER_BYTES + len(memoryview(body)), os.path.join(self.directory, name))
            write_all(fd, header.sealed(body).pack())
            write_all(fd, body)
            os.fsync(fd)
        finally:
            os.close(fd)

    def objects(self) -> Dict[str, Any]:
        """After the block: the files written, as their objects (alpha ... canaries), each
        body read from its file when it is first used."""
        return {name: (Canaries if name == "canaries" else Component)(
                    header, None, os.path.join(self.directory, name))
                for name, header in self._headers.items()}

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        failed = kind is not None
        try:
            if not failed:
                done = {n: t for n, t in self._temps.items() if not n.startswith(".")}
                for name, temp in done.items():
                    with open(temp, "rb") as f:
                        self._headers[name] = Header.unpack(f.read(HEADER_BYTES), temp)
                for name, temp in done.items():
                    os.replace(temp, os.path.join(self.directory, name))
                    del self._temps[name]
        except BaseException:
            failed = True
            raise
        finally:
            self._end(failed)
        if isinstance(value, OSError):
            replaced = no_space(value, self.directory)
            if replaced is not value:
                raise replaced from None

    def _end(self, failed: bool) -> None:
        """Removes what is left (all of it if this failed and made the directory), then
        lets go of the lock."""
        for temp in self._temps.values():
            try:
                os.unlink(temp)
            except OSError:
                pass
        self._temps.clear()
        if failed and self._created:
            shutil.rmtree(self.directory, ignore_errors=True)
        elif self._lock >= 0:
            try:
                os.unlink(os.path.join(self.directory, LOCK_FILE))
            except OSError:
                pass
        if self._lock >= 0:
            os.close(self._lock)
            self._lock = -1


def query_file(transactions: PathLike, sender_columns: Sequence[str],
               receiver_columns: Sequence[str], sender_store: Store, receiver_store: Store,
               tessara_key: PublicKey, directory: PathLike, *, sender_key: PublicKey,
               receiver_key: PublicKey, canaries: int = DEFAULT_CANARIES,
               max_store_age: Optional[Duration] = None, allow_empty: bool = False,
               chunk_rows: int = QUERY_CHUNK_ROWS, delimiter: Optional[str] = None,
               encoding: Optional[str] = None, progress: Progress = None,
               force: bool = False) -> Batch:
    """query over a CSV or Parquet file of transactions, read a chunk of rows at a time (its
    memory does not grow with the file), into a batch directory written all or nothing (see
    BatchFiles: a directory that holds a batch is replaced only with force); the columns,
    stores and options are checked as query checks them. The batch's bodies are read from
    its files when they are first used. ``delimiter`` and ``encoding`` are a CSV file's (see
    RowsFile)."""
    check_query_inputs(sender_store, receiver_store, tessara_key, sender_key, receiver_key,
                       canaries, max_store_age=max_store_age, allow_empty=allow_empty)
    sender_columns, s_theirs = query_columns(sender_store, receiver_store, sender_columns,
                                             "sender")
    receiver_columns, r_theirs = query_columns(receiver_store, sender_store, receiver_columns,
                                               "receiver")
    source = RowsFile(transactions, delimiter, encoding)
    name = source.name
    checks = (side_check(sender_store, "sender", name, s_theirs),
              side_check(receiver_store, "receiver", name, r_theirs))
    columns = list(dict.fromkeys(list(sender_columns) + list(receiver_columns)))
    source.check(columns)
    total = source.row_count()
    crafted = [0, 0]
    with BatchFiles(directory, force) as files:
        raw = []
        for role in ROLES:
            fd, _ = files.scratch(role + ".raw")
            raw.append(os.fdopen(fd, "w+b"))
        try:
            count = 0
            for table in iter_columns(name, columns, chunk_rows, source=source):
                with checks[0].active():
                    senders = row_keys(table, sender_columns, sender_store.key_rule, name,
                                       count + 1)
                with checks[1].active():
                    receivers = row_keys(table, receiver_columns, receiver_store.key_rule,
                                         name, count + 1)
                outs = [bytearray(32 * len(senders)) for _ in ROLES]
                done_before = count
                found = query_into(senders, receivers, sender_store, receiver_store,
                                   tessara_key, outs,
                                   None if progress is None else
                                   lambda done, t: progress(done_before + done,
                                                            total or (done_before + t)))
                crafted[0] += found[0]
                crafted[1] += found[1]
                for f, out in zip(raw, outs):
                    f.write(out)
                count += len(senders)
            for check in checks:
                check.report()
            check_not_empty(count, f"no transactions were read from {name}", allow_empty,
                            "the batch would hold only canaries")
            records = count + canaries
            positions = draw_positions(records, canaries)
            extra = canary_records(sender_key, receiver_key, tessara_key, canaries)
            headers = component_headers(sender_store, receiver_store, tessara_key, records,
                                        secrets.token_bytes(16), canaries)
            for role, f, canary in zip(ROLES, raw, extra):
                f.flush()
                _write_interleaved(files, role, headers[role], f, canary, positions, count)
            files.write("canaries", headers["canaries"], positions_body(positions))
        finally:
            for f in raw:
                f.close()
    return Batch(**files.objects(), crafted=(crafted[0], crafted[1]))


def _write_interleaved(files: BatchFiles, role: str, header: Header, raw: Any,
                       canary: bytearray, positions: Sequence[int], count: int) -> None:
    fd, _ = files.temp(role, role in _PRIVATE)
    with os.fdopen(fd, "w+b") as out:
        out.write(bytes(HEADER_BYTES))
        if count:
            with mmap.mmap(raw.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
                with memoryview(mapped) as view:
                    interleave(view, memoryview(canary), positions, out.write)
        else:
            interleave(memoryview(b""), memoryview(canary), positions, out.write)
        out.flush()
        with mmap.mmap(out.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            with memoryview(mapped) as view:
                sealed = header.sealed(view[HEADER_BYTES:])
        out.seek(0)
        out.write(sealed.pack())
        out.flush()
        os.fsync(out.fileno())


def check_finish(sender_shares: Shares, receiver_shares: Shares, gamma: Component,
                 delta: Component, secret_key: SecretKey, canaries: Canaries) -> None:
    """The checks of finish: kinds and roles, one batch, equal counts, the right key, the
    banks the batch was made for, and canary positions that fit the batch."""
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
    _require(canaries, Canaries, "the canary positions of a batch", component_name(canaries))
    batch = gamma.header.id
    parts: Sequence[Framed] = (sender_shares, receiver_shares, delta, canaries)
    for part in parts:
        if part.header.id != batch:
            raise MismatchError(f"{component_name(part)} belongs to batch "
                                f"{part.header.id.hex()[:16]}, but {component_name(gamma)} "
                                f"to batch {batch.hex()[:16]}: all of a batch's files must "
                                "come from one batch")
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
    positions = canaries.positions
    if (not positions or any(b <= a for a, b in zip(positions, positions[1:]))
            or positions[-1] >= gamma.header.count):
        raise FormatError(f"{component_name(canaries)} does not fit its batch: its positions "
                          "must increase and lie among the batch's records")


def finish(sender_shares: Shares, receiver_shares: Shares, gamma: Component, delta: Component,
           secret_key: SecretKey, canaries: Canaries, *,
           progress: Progress = None) -> List[bool]:
    """The tessara party's flags, one per transaction in input order: True when both the
    sender's and the receiver's rows are in their banks' stores. Every canary record is
    checked first: if one fails, one bank's shares are wrong and WrongSharesError is raised
    with no flag reported."""
    check_finish(sender_shares, receiver_shares, gamma, delta, secret_key, canaries)
    batch = gamma.header.id.hex()[:16]
    flags = bytearray(gamma.header.count)
    try:
        _native.finish(sender_shares.body, receiver_shares.body, gamma.body, delta.body,
                       secret_key.secret_bytes(), flags, progress)
    except CorruptInputError:
        raise WrongSharesError(f"batch {batch}: the shares hold bytes that are not curve "
                               "points: one bank's shares are wrong; no flags are "
                               "reported") from None
    positions = canaries.positions
    failed = sum(1 for p in positions if flags[p] != 1)
    if failed:
        raise WrongSharesError(f"batch {batch}: {failed} of {len(positions)} canary records "
                               "failed: one bank's shares are wrong (forged, of another batch "
                               "or made with another key); no flags are reported")
    kept: List[bool] = []
    start = 0
    for p in positions + [len(flags)]:
        kept.extend(b == 1 for b in flags[start:p])
        start = p + 1
    return kept


__all__ = ["Batch", "BatchFiles", "DEFAULT_CANARIES", "QUERY_CHUNK_ROWS", "check_finish",
           "check_query_inputs", "component_headers", "finish", "query", "query_file",
           "query_into"]
