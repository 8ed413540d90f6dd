"""The ``velmora`` command: one subcommand per step of the protocol.

Errors are one line on stderr (``velmora: error: ...``) with exit status 1 (2 for usage
errors, 130 after Ctrl-C); nothing is written when a step fails. ``--debug`` shows the
traceback.
"""

from __future__ import annotations

import argparse
import mmap
import os
import secrets
import shutil
import sys
import tempfile
from contextlib import ExitStack
from typing import Any, Callable, List, Optional, Sequence

import pyarrow as pa

from ._errors import KindError, VelmoraError
from ._format import HEADER_BYTES, Kind, KeyRule, atomic_output, describe
from ._objects import (Component, PublicKey, SecretKey, Store, load, load_as, load_public_key,
                       load_secret_key)
from ._parties import (build_store_from_keys, check_finish, check_query_inputs,
                       component_headers, decrypt, finish, query_into, row_keys, store_key_rule)
from ._tables import iter_columns, read_columns, row_count

# Transactions per chunk of `velmora query`: the chunk's text columns, their keys and the
# four component slices stay below about 300 bytes per transaction (with rows of two short
# cells per side), so about 80 MB, beside the two stores, which are mapped.
QUERY_CHUNK_ROWS = 1 << 18
ROLES = ("alpha", "beta", "gamma", "delta")


class Bar:
    """A tqdm bar on a terminal, nothing elsewhere; used as a progress(done, total)."""

    def __init__(self, label: str, enabled: bool, unit: str = "row") -> None:
        self._bar: Any = None
        if enabled:
            from tqdm import tqdm
            self._bar = tqdm(desc=label, unit=unit, unit_scale=True, leave=False,
                             file=sys.stderr, dynamic_ncols=True)

    def __call__(self, done: int, total: int) -> None:
        if self._bar is not None:
            if total and self._bar.total != total:
                self._bar.total = total
            self._bar.n = done
            self._bar.refresh()

    def close(self) -> None:
        """Removes the bar from the terminal."""
        if self._bar is not None:
            self._bar.close()


def _columns(text: str) -> List[str]:
    names = [c.strip() for c in text.split(",") if c.strip()]
    if not names:
        raise argparse.ArgumentTypeError("name at least one column")
    return names


def _fresh(path: str, force: bool) -> None:
    if os.path.exists(path) and not force:
        raise VelmoraError(f"{path} exists; remove it first or pass --force")


def cmd_keygen(args: argparse.Namespace) -> None:
    """velmora keygen NAME: NAME.pub and NAME.key (mode 0600); refuses to replace them."""
    public, secret = _keygen()
    pub_path, key_path = args.name + ".pub", args.name + ".key"
    for path in (pub_path, key_path):
        _fresh(path, args.force)
    secret.save(key_path)
    public.save(pub_path)
    print(f"{pub_path} and {key_path} (mode 0600), fingerprint {public.fingerprint}")


def _keygen() -> "tuple[PublicKey, SecretKey]":
    from ._parties import keygen
    return keygen()


def cmd_build_store(args: argparse.Namespace) -> None:
    """velmora build-store: a bank's store of the named columns of its rows file."""
    key = load_public_key(args.public_key)
    rule = KeyRule.parse(args.key_rule) if args.key_rule else None
    if args.compatible and rule not in (None, KeyRule.PLAIN):
        raise VelmoraError("--compatible makes a store of the module's kind, whose key rule "
                           "is plain; drop --key-rule or pass --key-rule plain")
    rule = store_key_rule(key, rule, args.compatible)
    # The table goes as soon as its keys are made: only the keys stay for the build.
    keys = row_keys(read_columns(args.rows, args.columns), args.columns, rule, args.rows)
    bar = Bar("build-store", args.progress)
    try:
        store = build_store_from_keys(key, keys, rule, compatible=args.compatible,
                                      path=args.output, source=args.rows, progress=bar)
    finally:
        bar.close()
    print(f"{args.output}: store of {store.count} rows, key rule {store.key_rule.label}, "
          f"{store.form.name.lower()}, bank {key.fingerprint}")


def cmd_query(args: argparse.Namespace) -> None:
    """velmora query: the batch's four components in a directory, a chunk of transactions
    at a time; all four files appear together or none."""
    sender_store = load_as(Store, args.sender_store)
    receiver_store = load_as(Store, args.receiver_store)
    tessara = load_public_key(args.tessara_key)
    check_query_inputs(sender_store, receiver_store, tessara)
    columns = list(dict.fromkeys(args.sender_columns + args.receiver_columns))
    batch_id = secrets.token_bytes(16)
    directory = args.output
    created = not os.path.exists(directory)
    os.makedirs(directory, exist_ok=True)
    total = row_count(args.transactions)
    bar = Bar("query", args.progress, unit="tx")
    temps: List[str] = []
    try:
        with ExitStack() as stack:
            files = []
            for role in ROLES:
                fd, temp = tempfile.mkstemp(prefix=f".{role}.", suffix=".partial", dir=directory)
                temps.append(temp)
                f = stack.enter_context(os.fdopen(fd, "w+b"))
                f.write(bytes(HEADER_BYTES))
                files.append(f)
            count = 0
            for table in iter_columns(args.transactions, columns, QUERY_CHUNK_ROWS):
                senders = row_keys(table, args.sender_columns, sender_store.key_rule,
                                   args.transactions, count + 1)
                receivers = row_keys(table, args.receiver_columns, receiver_store.key_rule,
                                     args.transactions, count + 1)
                outs = [bytearray(32 * len(senders)) for _ in ROLES]
                query_into(senders, receivers, sender_store, receiver_store, tessara, outs,
                           lambda done, t: bar(count + done, total or (count + t)))
                for f, out in zip(files, outs):
                    f.write(out)
                count += len(senders)
            headers = component_headers(sender_store, receiver_store, tessara, count, batch_id)
            for f, header in zip(files, headers):
                f.flush()
                if count:
                    with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
                        with memoryview(mapped) as view:
                            sealed = header.sealed(view[HEADER_BYTES:])
                else:
                    sealed = header.sealed(b"")
                f.seek(0)
                f.write(sealed.pack())
                f.flush()
                os.fsync(f.fileno())
        for role, temp in zip(ROLES, temps):
            os.replace(temp, os.path.join(directory, role))
        temps = []
    except BaseException:
        for temp in temps:
            try:
                os.unlink(temp)
            except OSError:
                pass
        if created:
            shutil.rmtree(directory, ignore_errors=True)
        raise
    finally:
        bar.close()
    print(f"{directory}/: batch {batch_id.hex()[:16]} of {count} transactions; send alpha to "
          f"the sender bank ({sender_store.header.owner.hex()}) and beta to the receiver bank "
          f"({receiver_store.header.owner.hex()}); keep gamma and delta")


def cmd_decrypt(args: argparse.Namespace) -> None:
    """velmora decrypt: a bank's shares of the component it was sent."""
    key = load_secret_key(args.secret_key)
    component = load(args.component)
    store = load_as(Store, args.store) if args.store else None
    bar = Bar("decrypt", args.progress, unit="rec")
    try:
        shares = decrypt(component, key, current_store=store, path=args.output,  # type: ignore[arg-type]
                         progress=bar)
    finally:
        bar.close()
    print(f"{args.output}: {shares.count} shares of {shares.role.name.lower()}, batch "
          f"{shares.batch_id[:16]}; send it back to the tessara party")


def cmd_finish(args: argparse.Namespace) -> None:
    """velmora finish: flags.csv (row,match) from the batch and both banks' shares."""
    key = load_secret_key(args.secret_key)
    gamma = load(os.path.join(args.batch, "gamma"))
    delta = load(os.path.join(args.batch, "delta"))
    sender = load(args.sender_shares)
    receiver = load(args.receiver_shares)
    for obj, path in ((gamma, "gamma"), (delta, "delta")):
        if not isinstance(obj, Component):
            raise KindError(f"{os.path.join(args.batch, path)} is not a query component")
    check_finish(sender, receiver, gamma, delta, key)  # type: ignore[arg-type]
    bar = Bar("finish", args.progress, unit="tx")
    try:
        flags = finish(sender, receiver, gamma, delta, key, progress=bar)  # type: ignore[arg-type]
    finally:
        bar.close()
    with atomic_output(args.output) as fd:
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
        print(f"kind: {kind}\nversion: 1\nfingerprint: {obj.fingerprint}")
        return
    h = obj.header
    lines = [f"kind: {describe(h.kind, h.role)}", f"version: {h.version}", f"count: {h.count}",
             f"{'store' if h.kind == Kind.STORE else 'batch'}: {h.id.hex()}"]
    if h.kind == Kind.STORE:
        lines += [f"bank: {h.owner.hex()}", f"key rule: {h.key_rule.label}",
                  f"form: {h.form.name.lower()}"]
    else:
        lines += [f"sender bank: {h.sender.hex()}", f"receiver bank: {h.receiver.hex()}",
                  f"tessara: {h.tessara.hex()}", f"sender store: {h.sender_store.hex()}",
                  f"receiver store: {h.receiver_store.hex()}"]
        if h.kind == Kind.SHARES:
            lines.append(f"decrypted by: {h.owner.hex()}")
    lines.append(f"body: {h.body_length} bytes, checksum {h.checksum.hex()} (verified)")
    print("\n".join(lines))


def cmd_export_raw(args: argparse.Namespace) -> None:
    """velmora export-raw: the body of a file, the module's bytes (not of secret keys)."""
    obj = load(args.file)
    if isinstance(obj, SecretKey):
        raise KindError(f"{args.file} is a secret key; export-raw writes only public data")
    body = obj.bytes if isinstance(obj, PublicKey) else obj.body
    with atomic_output(args.output) as fd:
        with os.fdopen(os.dup(fd), "wb") as f:
            f.write(body)
    print(f"{args.output}: {len(body)} bytes (the module's bytes)")


def parser() -> argparse.ArgumentParser:
    """The command line."""
    top = argparse.ArgumentParser(prog="velmora", description="The parties' steps of the "
                                  "velmora private matching protocol.")
    top.add_argument("--debug", action="store_true", help="show tracebacks")
    top.add_argument("--quiet", action="store_true", help="no progress bar")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("keygen", help="write NAME.pub and NAME.key (mode 0600)")
    p.add_argument("name", metavar="NAME")
    p.add_argument("--force", action="store_true", help="replace existing key files")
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
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=cmd_build_store)

    p = sub.add_parser("query", help="the tessara party's queries for a batch")
    p.add_argument("--transactions", required=True, help="CSV or Parquet file")
    p.add_argument("--sender-columns", required=True, type=_columns)
    p.add_argument("--receiver-columns", required=True, type=_columns)
    p.add_argument("--sender-store", required=True)
    p.add_argument("--receiver-store", required=True)
    p.add_argument("--tessara-key", required=True, help="the tessara party's NAME.pub")
    p.add_argument("-o", "--output", required=True, help="directory for alpha, beta, gamma, delta")
    p.set_defaults(run=cmd_query)

    p = sub.add_parser("decrypt", help="a bank's shares of the component it was sent")
    p.add_argument("--secret-key", required=True, help="the bank's NAME.key")
    p.add_argument("--store", help="the bank's current store: refuse a batch made against "
                   "another one")
    p.add_argument("component", help="alpha (sender bank) or beta (receiver bank)")
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=cmd_decrypt)

    p = sub.add_parser("finish", help="the tessara party's flags")
    p.add_argument("--batch", required=True, help="the directory that query wrote")
    p.add_argument("--sender-shares", required=True)
    p.add_argument("--receiver-shares", required=True)
    p.add_argument("--secret-key", required=True, help="the tessara party's NAME.key")
    p.add_argument("-o", "--output", required=True, help="CSV: row,match")
    p.set_defaults(run=cmd_finish)

    p = sub.add_parser("inspect", help="kind, version, count, batch, fingerprints, key rule")
    p.add_argument("file")
    p.set_defaults(run=cmd_inspect)

    p = sub.add_parser("export-raw", help="the body of a file: the module's bytes")
    p.add_argument("file")
    p.add_argument("-o", "--output", required=True)
    p.set_defaults(run=cmd_export_raw)
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one subcommand; returns the exit status."""
    args = parser().parse_args(argv)
    args.progress = not args.quiet and sys.stderr.isatty()
    # pyarrow's own allocator keeps freed memory for reuse; the table of a store's rows is
    # freed before the store is built, and that memory must go back to the system then.
    pa.set_memory_pool(pa.system_memory_pool())
    run: Callable[[argparse.Namespace], None] = args.run
    try:
        run(args)
    except KeyboardInterrupt:
        if args.debug:
            raise
        # Every temporary file is gone by now. The interpreter's own teardown (pyarrow, the
        # worker pool) can take a good part of a second on a busy machine, and an operator
        # who pressed Ctrl-C waits for nothing more: leave at once.
        print("velmora: interrupted; nothing was written", file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(130)
    except (VelmoraError, OSError, pa.ArrowException, ValueError) as e:
        if args.debug:
            raise
        text = str(e).splitlines()[0] if str(e) else type(e).__name__
        if isinstance(e, OSError) and e.filename:
            text = f"{e.filename}: {e.strerror}"
        print(f"velmora: error: {text}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
