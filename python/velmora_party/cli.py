"""The ``velmora`` command: one subcommand per step of the protocol.

Errors are one line on stderr. Exit statuses: 0 done; 1 a refused input or a mistake
(``velmora: error: ...``: every VelmoraError, and OSError on the files named); 2 a usage
error; 3 an internal fault, a bug (``velmora: internal error: ...``); 130 Ctrl-C. Nothing is
written or replaced when a step fails, and an existing output is replaced only with
``--force`` (a secret key file never). ``--debug`` shows the traceback.
"""

from __future__ import annotations

import argparse
import codecs
import os
import re
import sys
import time
from datetime import datetime, timedelta
from typing import Any, Callable, List, NoReturn, Optional, Sequence, Tuple

import pyarrow as pa

from . import __version__
from ._batch import DEFAULT_CANARIES, Batch, BatchFiles, check_finish, finish, query_file
from ._errors import KindError, VelmoraError
from ._format import KeyRule, Kind, atomic_output, check_output, describe, write_all
from ._objects import PublicKey, SecretKey, Store, load, load_as, load_public_key, load_secret_key
from ._parties import build_store_from_keys, decrypt, keygen, store_key_rule, store_keys
from ._secret import no_core_dumps
from ._storecheck import check_tessara_pair, parse_duration, parse_time, store_times, time_text
from ._tables import read_columns
from ._warnings import to_stderr

# Exit statuses.
REFUSED = 1
INTERNAL = 3
INTERRUPTED = 130


class Bar:
    """Progress of a step, called as progress(done, total): a tqdm bar on a terminal; where
    standard error is not one (a nightly job's log), a timestamped line every few seconds
    once the step has run that long (a short step shows nothing); nothing with --quiet.

    ``phase(label, total)`` starts a phase (reading, keys, the store); with `total`, the
    phase's calls are scaled to it, so that a native call that counts in its own steps
    shows rows. A total of 0 is unknown (a CSV file being read)."""

    EVERY = 5.0
    _WORDS = {"row": "rows", "tx": "transactions", "rec": "records"}

    def __init__(self, command: str, quiet: bool, unit: str = "row", stream: Any = None,
                 clock: Callable[[], float] = time.monotonic, every: float = EVERY) -> None:
        self._stream = stream if stream is not None else sys.stderr
        self._mode = None if quiet else ("bar" if self._stream.isatty() else "lines")
        self._command, self._unit, self._clock, self._every = command, unit, clock, every
        self._label = ""
        self._scale: Optional[int] = None
        self._last = clock()
        self._now: Tuple[int, int] = (0, 0)
        self._shown: Optional[Tuple[int, int]] = None  # the last line of this phase
        self._bar: Any = None
        if self._mode == "bar":
            from tqdm import tqdm
            self._bar = tqdm(desc=command, unit=unit, unit_scale=True, leave=False,
                             file=self._stream, dynamic_ncols=True)

    def phase(self, label: str, total: Optional[int] = None) -> "Bar":
        """Starts a phase; gives the bar, to pass as the phase's progress."""
        self._end_phase()
        self._label, self._scale, self._now = label, total, (0, total or 0)
        if self._bar is not None:
            self._bar.set_description_str(f"{self._command}: {label}", refresh=False)
            self._bar.reset(total=total or None)
        return self

    def __call__(self, done: int, total: int) -> None:
        if self._scale is not None:
            done, total = (done * self._scale // total if total else 0), self._scale
        self._now = (done, total)
        if self._bar is not None:
            if (total or None) != self._bar.total:
                self._bar.total = total or None
            self._bar.n = done
            self._bar.refresh()
        elif self._mode == "lines" and self._clock() - self._last >= self._every:
            self._line()

    def _line(self) -> None:
        done, total = self._now
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        word = self._WORDS.get(self._unit, self._unit)
        label = f"{self._label}: " if self._label else ""
        count = f"{done} of {total}" if total else f"{done}"
        print(f"{stamp} velmora {self._command}: {label}{count} {word}", file=self._stream,
              flush=True)
        self._last = self._clock()
        self._shown = self._now

    def _end_phase(self) -> None:
        # A phase that showed lines shows where it ended.
        if self._shown is not None and self._shown != self._now:
            self._line()
        self._shown = None

    def close(self) -> None:
        """Removes the bar from the terminal; ends the lines of the last phase."""
        if self._bar is not None:
            self._bar.close()
        elif self._mode == "lines":
            self._end_phase()


def _columns(text: str) -> List[str]:
    names = [c.strip() for c in text.split(",") if c.strip()]
    if not names:
        raise argparse.ArgumentTypeError("name at least one column")
    return names


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"a positive number, not {text!r}")
    return value


def _duration(text: str) -> timedelta:
    try:
        return parse_duration(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _moment(text: str) -> datetime:
    try:
        return parse_time(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _delimiter(text: str) -> str:
    value = "\t" if text in ("tab", "\\t", "\t") else text
    if len(value) != 1 or value in "\"\r\n":
        raise argparse.ArgumentTypeError(f"one character (or 'tab'), not a quote or line "
                                         f"break, not {text!r}")
    return value


def _encoding(text: str) -> str:
    try:
        codecs.lookup(text)
    except LookupError:
        raise argparse.ArgumentTypeError(f"unknown encoding {text!r} (Python's names: "
                                         "cp1252, latin-1, utf-16, ...)") from None
    return text


def _input_options(p: argparse.ArgumentParser) -> None:
    """The options of a subcommand that reads a CSV file of rows."""
    p.add_argument("--delimiter", type=_delimiter, metavar="CHAR",
                   help="the CSV file's separator (default ',', or ';' or a tab when the "
                   "header line holds one of them and no ',')")
    p.add_argument("--encoding", type=_encoding, metavar="NAME",
                   help="the CSV file's encoding, decoded to UTF-8 before it is read "
                   "(default utf-8; e.g. cp1252, latin-1, utf-16)")


def cmd_keygen(args: argparse.Namespace) -> None:
    """velmora keygen NAME: NAME.pub and NAME.key (mode 0600); refuses to replace them
    without --force, and a secret key file even with it."""
    no_core_dumps()
    pub_path, key_path = args.name + ".pub", args.name + ".key"
    for path in (pub_path, key_path):
        check_output(path, args.force)
    public, secret = keygen()
    try:
        secret.save(key_path, force=args.force)
    finally:
        secret.wipe()
    try:
        public.save(pub_path, force=args.force)
    except BaseException:
        os.unlink(key_path)  # just made: a key pair is written whole or not at all
        raise
    print(f"{pub_path} and {key_path} (mode 0600), fingerprint {public.fingerprint}")


def cmd_build_store(args: argparse.Namespace) -> None:
    """velmora build-store: a bank's store of the named columns of its rows file."""
    check_output(args.output, args.force)
    key = load_public_key(args.public_key)
    rule = KeyRule.parse(args.key_rule) if args.key_rule else None
    if args.compatible and rule not in (None, KeyRule.PLAIN):
        raise VelmoraError("--compatible makes a store of the module's kind, whose key rule "
                           "is plain; drop --key-rule or pass --key-rule plain")
    rule = store_key_rule(key, rule, args.compatible)
    try:
        store_times(time.time(), args.valid_for, args.valid_until)  # a validity already past
    except ValueError as e:
        raise VelmoraError(str(e)) from None
    bar = Bar("build-store", args.quiet)
    try:
        table = read_columns(args.rows, args.columns, delimiter=args.delimiter,
                             encoding=args.encoding, progress=bar.phase(f"reading {args.rows}"))
        rows = table.num_rows
        keys, columns = store_keys(table, args.columns, rule, args.rows,
                                   progress=bar.phase("making keys", rows))
        del table  # only the keys stay for the build
        store = build_store_from_keys(key, keys, rule, columns=columns,
                                      compatible=args.compatible, valid_for=args.valid_for,
                                      valid_until=args.valid_until,
                                      allow_empty=args.allow_empty, path=args.output,
                                      source=args.rows,
                                      progress=bar.phase("building the store", rows),
                                      force=args.force)
    finally:
        bar.close()
    print(f"{args.output}: store of {store.count} rows, key rule {store.key_rule.label}, "
          f"{store.form.name.lower()}, bank {key.fingerprint}")


def cmd_query(args: argparse.Namespace) -> None:
    """velmora query: the batch's files in a directory, a chunk of transactions at a time;
    all five files appear together or none."""
    BatchFiles.check(args.output, args.force)
    sender_store = load_as(Store, args.sender_store)
    receiver_store = load_as(Store, args.receiver_store)
    tessara = load_public_key(args.tessara_key)
    check_tessara_pair(args.tessara_key, tessara)
    sender_key = load_public_key(args.sender_key)
    receiver_key = load_public_key(args.receiver_key)
    bar = Bar("query", args.quiet, unit="tx")
    try:
        # query_file checks the stores, keys and columns before it reads or writes anything.
        batch = query_file(args.transactions, args.sender_columns, args.receiver_columns,
                           sender_store, receiver_store, tessara, args.output,
                           sender_key=sender_key, receiver_key=receiver_key,
                           canaries=args.canaries, max_store_age=args.max_store_age,
                           allow_empty=args.allow_empty, delimiter=args.delimiter,
                           encoding=args.encoding, progress=bar.phase("querying"),
                           force=args.force)
    finally:
        bar.close()
    if any(batch.crafted):
        print(f"velmora: warning: {batch.crafted[0]} sender-store and {batch.crafted[1]} "
              "receiver-store lookups gave a value with no prime-order part, which no honest "
              "store holds: the store was crafted; those transactions are flagged false",
              file=sys.stderr)
    print(f"{args.output}/: batch {batch.batch_id[:16]} of {batch.transactions} transactions "
          f"and {batch.canaries.count} canaries; send alpha to the sender bank "
          f"({sender_store.header.owner.hex()}) and beta to the receiver bank "
          f"({receiver_store.header.owner.hex()}); keep gamma, delta and canaries")


def cmd_decrypt(args: argparse.Namespace) -> None:
    """velmora decrypt: a bank's masked shares of the component it was sent."""
    no_core_dumps()
    check_output(args.output, args.force)
    key = load_secret_key(args.secret_key)
    try:
        counterpart = load_public_key(args.counterpart)
        component = load(args.component)
        store = load_as(Store, args.store) if args.store else None
        bar = Bar("decrypt", args.quiet, unit="rec")
        try:
            shares = decrypt(component, key, counterpart=counterpart,  # type: ignore[arg-type]
                             current_store=store, path=args.output, progress=bar,
                             force=args.force)
        finally:
            bar.close()
    finally:
        key.wipe()
    print(f"{args.output}: {shares.count} shares of {shares.role.name.lower()}, batch "
          f"{shares.batch_id[:16]}; send it back to the tessara party")


def cmd_finish(args: argparse.Namespace) -> None:
    """velmora finish: flags.csv (row,match) from the batch and both banks' shares, after
    every canary record of the batch checked out."""
    no_core_dumps()
    check_output(args.output, args.force)
    key = load_secret_key(args.secret_key)
    try:
        batch = Batch.load(args.batch)
        sender = load(args.sender_shares)
        receiver = load(args.receiver_shares)
        check_finish(sender, receiver, batch.gamma, batch.delta, key,  # type: ignore[arg-type]
                     batch.canaries)
        bar = Bar("finish", args.quiet, unit="tx")
        try:
            flags = finish(sender, receiver, batch.gamma, batch.delta, key,  # type: ignore[arg-type]
                           batch.canaries, progress=bar)
        finally:
            bar.close()
    finally:
        key.wipe()
    # The flags are the protocol's one secret result: mode 0600, as the key files.
    with atomic_output(args.output, secret=True, force=args.force) as fd:
        with os.fdopen(os.dup(fd), "w", newline="") as f:
            f.write("row,match\n")
            step = 1 << 16
            for start in range(0, len(flags), step):
                f.write("".join(f"{start + i + 1},{'true' if flag else 'false'}\n"
                                for i, flag in enumerate(flags[start:start + step])))
    print(f"{args.output}: {len(flags)} transactions, {sum(flags)} match")


def cmd_inspect(args: argparse.Namespace) -> None:
    """velmora inspect: a file's header, after checking its checksum."""
    obj = load(args.file)
    if isinstance(obj, (PublicKey, SecretKey)):
        kind = "public key" if isinstance(obj, PublicKey) else "secret key"
        public = obj if isinstance(obj, PublicKey) else obj.public_key
        mask = "yes" if public.mask_key is not None else "no (made before masks were added)"
        print(f"kind: {kind}\nversion: 1\nfingerprint: {obj.fingerprint}\nmask key: {mask}")
        if isinstance(obj, SecretKey):
            obj.wipe()
        return
    h = obj.header

    def named(value: bytes) -> str:
        return value.hex() if any(value) else "-"

    lines = [f"kind: {describe(h.kind, h.role)}", f"version: {h.version}", f"count: {h.count}",
             f"{'store' if h.kind == Kind.STORE else 'batch'}: {h.id.hex()}"]
    if h.kind == Kind.STORE:
        widths = ", ".join(str(w) if w else "-" for w in h.widths[:h.key_columns])
        lines += [f"bank: {h.owner.hex()}", f"key rule: {h.key_rule.label}",
                  f"form: {h.form.name.lower()}",
                  f"built: {time_text(h.built) if h.built else 'unknown (not recorded)'}",
                  f"valid until: {time_text(h.valid_until) if h.valid_until else 'no limit'}",
                  "key columns: " + (f"{h.key_columns}, names digest "
                                     f"{named(h.columns_digest)}, typical widths {widths}"
                                     if h.key_columns else "unknown (not recorded)")]
    else:
        lines += [f"sender bank: {named(h.sender)}", f"receiver bank: {named(h.receiver)}",
                  f"tessara: {named(h.tessara)}", f"sender store: {named(h.sender_store)}",
                  f"receiver store: {named(h.receiver_store)}"]
        if h.kind == Kind.SHARES:
            lines.append(f"decrypted by: {h.owner.hex()}")
    lines.append(f"body: {h.body_length} bytes, checksum {h.checksum.hex()} (verified)")
    print("\n".join(lines))


def cmd_export_raw(args: argparse.Namespace) -> None:
    """velmora export-raw: the body of a file, the module's bytes (not of secret keys)."""
    check_output(args.output, args.force)
    obj = load(args.file)
    if isinstance(obj, SecretKey):
        obj.wipe()
        raise KindError(f"{args.file} is a secret key; export-raw writes only public data")
    body = obj.bytes if isinstance(obj, PublicKey) else obj.body
    with atomic_output(args.output, force=args.force, size=len(body)) as fd:
        write_all(fd, body)
    print(f"{args.output}: {len(body)} bytes (the module's bytes)")


def _force(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--force", action="store_true", help=f"replace {what}")


def parser() -> argparse.ArgumentParser:
    """The command line."""
    top = argparse.ArgumentParser(prog="velmora", description="The parties' steps of the "
                                  "velmora private matching protocol.")
    top.add_argument("--version", action="version", version=f"velmora {__version__}")
    top.add_argument("--debug", action="store_true", help="show tracebacks")
    top.add_argument("--quiet", action="store_true", help="no progress bar")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("keygen", help="write NAME.pub and NAME.key (mode 0600)")
    p.add_argument("name", metavar="NAME")
    _force(p, "existing key files (never a secret key file)")
    p.set_defaults(run=cmd_keygen)

    p = sub.add_parser("build-store", help="a bank's store of its rows")
    p.add_argument("--public-key", required=True, help="the bank's NAME.pub")
    p.add_argument("--rows", required=True, help="CSV or Parquet file of the bank's rows")
    p.add_argument("--columns", required=True, type=_columns,
                   help="comma-separated names of the columns that make a row's key")
    p.add_argument("--key-rule", choices=["len-prefixed", "plain"],
                   help="how a row's key is made (default len-prefixed)")
    p.add_argument("--compatible", action="store_true",
                   help="a store of the module's kind (implies --key-rule plain)")
    valid = p.add_mutually_exclusive_group()
    valid.add_argument("--valid-for", type=_duration, metavar="DURATION",
                       help="how long the store is valid (7d, 36h, ...): query refuses it "
                       "afterwards (default: no end)")
    valid.add_argument("--valid-until", type=_moment, metavar="TIME",
                       help="the end of the store's validity, ISO 8601 (2025-06-30, "
                       "2025-06-30T18:00Z; UTC unless an offset is given)")
    p.add_argument("--allow-empty", action="store_true",
                   help="build a store of no rows (refused otherwise)")
    _input_options(p)
    p.add_argument("-o", "--output", required=True)
    _force(p, "an existing output file")
    p.set_defaults(run=cmd_build_store)

    p = sub.add_parser("query", help="the tessara party's queries for a batch")
    p.add_argument("--transactions", required=True, help="CSV or Parquet file")
    p.add_argument("--sender-columns", required=True, type=_columns,
                   help="the columns that make the sender's key, one for each of the sender "
                   "store's key columns in its order: NAME as the bank named it, or "
                   "YOURS=THEIRS (sender_iban=iban)")
    p.add_argument("--receiver-columns", required=True, type=_columns,
                   help="the same for the receiver store")
    p.add_argument("--sender-store", required=True)
    p.add_argument("--receiver-store", required=True)
    p.add_argument("--sender-key", required=True, help="the sender bank's NAME.pub")
    p.add_argument("--receiver-key", required=True, help="the receiver bank's NAME.pub")
    p.add_argument("--tessara-key", required=True, help="the tessara party's NAME.pub")
    p.add_argument("--canaries", type=_positive, default=DEFAULT_CANARIES, metavar="K",
                   help=f"canary records hidden in the batch (default {DEFAULT_CANARIES}: a "
                   "bank that corrupts 5%% of the records is caught with probability 0.999)")
    p.add_argument("--max-store-age", type=_duration, metavar="DURATION",
                   help="refuse a store built longer ago than this (1d, 36h, ...); a store "
                   "past its validity is always refused")
    p.add_argument("--allow-empty", action="store_true",
                   help="accept no transactions, or a store of no rows (refused otherwise)")
    _input_options(p)
    p.add_argument("-o", "--output", required=True,
                   help="directory for alpha, beta, gamma, delta and canaries")
    _force(p, "a batch the directory holds already: all five of its files")
    p.set_defaults(run=cmd_query)

    p = sub.add_parser("decrypt", help="a bank's shares of the component it was sent")
    p.add_argument("--secret-key", required=True, help="the bank's NAME.key")
    p.add_argument("--counterpart", required=True,
                   help="the other bank's NAME.pub, from your own copy: the masks are agreed "
                   "with it")
    current = p.add_mutually_exclusive_group(required=True)
    current.add_argument("--store", help="the bank's current store: refuse a batch made "
                         "against another one")
    current.add_argument("--no-store-check", action="store_true",
                         help="decrypt without checking which store the batch was made "
                         "against")
    p.add_argument("component", help="alpha (sender bank) or beta (receiver bank)")
    p.add_argument("-o", "--output", required=True)
    _force(p, "an existing output file")
    p.set_defaults(run=cmd_decrypt)

    p = sub.add_parser("finish", help="the tessara party's flags")
    p.add_argument("--batch", required=True, help="the directory that query wrote")
    p.add_argument("--sender-shares", required=True)
    p.add_argument("--receiver-shares", required=True)
    p.add_argument("--secret-key", required=True, help="the tessara party's NAME.key")
    p.add_argument("-o", "--output", required=True, help="CSV: row,match")
    _force(p, "an existing output file")
    p.set_defaults(run=cmd_finish)

    p = sub.add_parser("inspect", help="kind, version, count, batch, fingerprints, key rule")
    p.add_argument("file")
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("export-raw", help="the body of a file: the module's bytes")
    p.add_argument("file")
    p.add_argument("-o", "--output", required=True)
    _force(p, "an existing output file")
    p.set_defaults(run=cmd_export_raw)
    return top


def interrupted() -> NoReturn:
    """Ctrl-C: every temporary file is gone by now. The interpreter's own teardown
    (pyarrow, the worker pool) can take a good part of a second on a busy machine, and an
    operator who pressed Ctrl-C waits for nothing more: leave at once."""
    try:
        print("velmora: interrupted; nothing was written", file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(INTERRUPTED)


def _error_text(e: BaseException) -> str:
    """The first line of an error's message."""
    if isinstance(e, OSError) and not isinstance(e, VelmoraError) and e.strerror:
        return f"{e.filename}: {e.strerror}" if e.filename else e.strerror
    text = str(e)
    return text.splitlines()[0] if text.strip() else type(e).__name__


def _internal_text(e: BaseException) -> str:
    """A bug's type, message and place, as one line; a message that might show bytes (a
    key's among them) is left out."""
    text = _error_text(e)
    if re.search(r"b'|b\"|bytearray\(|[0-9a-fA-F]{32}", text):
        text = "(message not shown)"
    trace = e.__traceback__
    while trace is not None and trace.tb_next is not None:
        trace = trace.tb_next
    where = ""
    if trace is not None:
        where = f" at {os.path.basename(trace.tb_frame.f_code.co_filename)}:{trace.tb_lineno}"
    return f"{type(e).__name__}{where}: {text}"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one subcommand; returns the exit status (see the module's docstring)."""
    debug = False
    try:
        args = parser().parse_args(argv)
        debug = args.debug
        args.progress = not args.quiet and sys.stderr.isatty()
        # pyarrow's own allocator keeps freed memory for reuse; the table of a store's rows
        # is freed before the store is built, and that memory must go back to the system
        # then.
        pa.set_memory_pool(pa.system_memory_pool())
        run: Callable[[argparse.Namespace], None] = args.run
        to_stderr()
        run(args)
    except KeyboardInterrupt:
        if debug:
            raise
        interrupted()
    except (VelmoraError, OSError, pa.ArrowException, MemoryError) as e:
        if debug:
            raise
        text = "not enough memory for this step" if isinstance(e, MemoryError) else _error_text(e)
        print(f"velmora: error: {text}", file=sys.stderr)
        return REFUSED
    except Exception as e:  # a bug
        if debug:
            raise
        print(f"velmora: internal error: {_internal_text(e)} (run with --debug for the "
              "traceback)", file=sys.stderr)
        return INTERNAL
    return 0


if __name__ == "__main__":
    sys.exit(main())
