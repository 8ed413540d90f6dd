"""The `velmora` console script as installed: the whole flow from CSV and from Parquet with
two banks (and from ';'-separated UTF-16 files), a table of operators' mistakes (each a
one-line error, exit status 1, no file written, no key or cell shown), the progress display,
and Ctrl-C during a store build."""

import csv
import dataclasses
import datetime
import io
import os
import re
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velmora_party as vp
from velmora_party.cli import Bar

VELMORA = str(pathlib.Path(sys.executable).parent / "velmora")
NAMES = ["Zoë Ångström", "José Núñez", "Jürgen Groß", "Łucja Wąs", "Ægir", "名前 太郎"]


def velmora(*args, cwd, check=True):
    result = subprocess.run([VELMORA, *map(str, args)], cwd=cwd, capture_output=True,
                            text=True, timeout=120)
    if check:
        assert result.returncode == 0, result.stderr
    return result


def write_table(path, columns, delimiter=",", encoding="utf-8"):
    table = pa.table({k: pa.array(v, type=pa.string()) for k, v in columns.items()})
    if str(path).endswith(".parquet"):
        pq.write_table(table, path)
    else:
        with open(path, "w", newline="", encoding=encoding) as f:
            writer = csv.writer(f, delimiter=delimiter)
            writer.writerow(columns)
            writer.writerows(zip(*columns.values()))


# How the flow's files are written, and what build-store and query are told of them.
FORMS = {".csv": ({}, []), ".parquet": ({}, []),
         # A spreadsheet's export in much of Europe: ';' (found from the header) and not UTF-8.
         ".semicolons.csv": ({"delimiter": ";", "encoding": "utf-16"}, ["--encoding", "utf-16"])}


def setup_parties(tmp, suffix):
    """Keys, the two banks' stores and a transactions file; returns the known flags."""
    for name in ("sender", "receiver", "tessara"):
        velmora("keygen", name, cwd=tmp)
    accounts = {"bank_code": [], "account": [], "holder": []}
    for i, name in enumerate(NAMES):
        accounts["bank_code"].append("NL01")
        accounts["account"].append(f"00{i:06d}")  # leading zeros must survive
        accounts["holder"].append(name)
    form, options = FORMS[suffix]
    write_table(tmp / f"sender_rows{suffix}", accounts, **form)
    write_table(tmp / f"receiver_rows{suffix}", {**accounts, "bank_code": ["DE02"] * 6}, **form)
    tx = {"sender_bank": [], "sender_account": [], "sender_holder": [], "receiver_bank": [],
          "receiver_account": [], "receiver_holder": []}
    known = []
    for i in range(30):
        s_known, r_known = i % 3 != 0, i % 4 != 0
        tx["sender_bank"].append("NL01")
        tx["sender_account"].append(f"00{i % 6:06d}" if s_known else f"{i % 6:06d}")
        tx["sender_holder"].append(NAMES[i % 6])
        tx["receiver_bank"].append("DE02" if r_known else "DE03")
        tx["receiver_account"].append(f"00{i % 6:06d}")
        tx["receiver_holder"].append(NAMES[i % 6])
        known.append(s_known and r_known)
    write_table(tmp / f"tx{suffix}", tx, **form)
    for bank in ("sender", "receiver"):
        velmora("build-store", "--public-key", f"{bank}.pub", "--rows", f"{bank}_rows{suffix}",
                 "--columns", "bank_code,account,holder", "--valid-for", "7d", "-o",
                 f"{bank}.store", *options, cwd=tmp)
    return known


def query(tmp, suffix, out):
    return velmora("query", "--transactions", f"tx{suffix}",
                   "--sender-columns",
                   "sender_bank=bank_code,sender_account=account,sender_holder=holder",
                   "--receiver-columns",
                   "receiver_bank=bank_code,receiver_account=account,receiver_holder=holder",
                   "--sender-store", "sender.store", "--receiver-store", "receiver.store",
                   "--sender-key", "sender.pub", "--receiver-key", "receiver.pub",
                   "--tessara-key", "tessara.pub", "--max-store-age", "1d", "-o", out,
                   *FORMS[suffix][1], cwd=tmp)


def run_flow(tmp, suffix, batch="batch", flags="flags.csv"):
    query(tmp, suffix, batch)
    velmora("decrypt", "--secret-key", "sender.key", "--counterpart", "receiver.pub",
            "--store", "sender.store", f"{batch}/alpha", "-o", f"{batch}.alpha.shares", cwd=tmp)
    velmora("decrypt", "--secret-key", "receiver.key", "--counterpart", "sender.pub",
            "--store", "receiver.store", f"{batch}/beta", "-o", f"{batch}.beta.shares", cwd=tmp)
    velmora("finish", "--batch", batch, "--sender-shares", f"{batch}.alpha.shares",
            "--receiver-shares", f"{batch}.beta.shares", "--secret-key", "tessara.key",
            "-o", flags, cwd=tmp)
    with open(tmp / flags, newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["row"] for r in rows] == [str(i + 1) for i in range(len(rows))]
    return [r["match"] == "true" for r in rows]


@pytest.mark.parametrize("suffix", list(FORMS))
def test_the_flow_gives_the_known_flags(tmp_path, suffix):
    known = setup_parties(tmp_path, suffix)
    assert run_flow(tmp_path, suffix) == known
    # The flags and what stays with the tessara party are private to it.
    for private in ("flags.csv", "batch/gamma", "batch/delta", "batch/canaries"):
        assert os.stat(tmp_path / private).st_mode & 0o777 == 0o600, private
    shown = velmora("inspect", "sender.store", cwd=tmp_path).stdout
    assert "key rule: len-prefixed" in shown and "form: hardened" in shown
    assert "key columns: 3" in shown and "typical widths -, 8, -" in shown
    store = vp.load(tmp_path / "sender.store")
    assert store.valid_until - store.built_at == datetime.timedelta(days=7)
    velmora("export-raw", "batch/alpha", "-o", "alpha.raw", cwd=tmp_path)
    assert (tmp_path / "alpha.raw").read_bytes() == bytes(vp.load(tmp_path / "batch/alpha").body)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """One set of parties, two batches and their shares, for the mistakes below."""
    tmp = tmp_path_factory.mktemp("mistakes")
    setup_parties(tmp, ".csv")
    run_flow(tmp, ".csv", "batch")
    run_flow(tmp, ".csv", "other", flags="other.flags.csv")
    shutil.copytree(tmp / "batch", tmp / "swapped")
    shutil.copy(tmp / "batch/gamma", tmp / "swapped/delta")
    shutil.copy(tmp / "batch/delta", tmp / "swapped/gamma")
    store = (tmp / "sender.store").read_bytes()
    (tmp / "truncated.store").write_bytes(store[:-64])
    (tmp / "altered.store").write_bytes(store[:300] + bytes([store[300] ^ 4]) + store[301:])
    # The bank rebuilt its store since the batch was made.
    velmora("build-store", "--public-key", "sender.pub", "--rows", "sender_rows.csv",
            "--columns", "bank_code,account,holder", "-o", "sender.new.store", cwd=tmp)
    # Shares of the right batch with a record fewer (a file cut and framed again).
    shares = vp.load(tmp / "batch.alpha.shares")
    header = vp.Header(**{**shares.header.__dict__, "count": shares.count - 1,
                          "body_length": 32 * (shares.count - 1)})
    vp.Shares(header, bytes(shares.body[:-32])).save(tmp / "short.shares")
    # Stores of other times, and one of no rows.
    now = int(time.time())
    reframed(tmp / "sender.store", tmp / "expired.store", valid_until=now - 60)
    reframed(tmp / "sender.store", tmp / "old.store", built=now - 2 * 86400)
    write_table(tmp / "empty.csv", {"bank_code": [], "account": [], "holder": []})
    write_table(tmp / "empty.parquet", {"bank_code": [], "account": [], "holder": []})
    velmora("build-store", "--public-key", "sender.pub", "--rows", "empty.csv", "--columns",
            "bank_code,account,holder", "--allow-empty", "-o", "empty.store", cwd=tmp)
    write_table(tmp / "tx_empty.csv", {name: [] for name in TX_COLUMNS})
    # A receiver bank that names its columns otherwise.
    write_table(tmp / "bic_rows.csv", {"bic": ["DE02"] * 6,
                                       "account": [f"00{i:06d}" for i in range(6)],
                                       "holder": NAMES})
    velmora("build-store", "--public-key", "receiver.pub", "--rows", "bic_rows.csv",
            "--columns", "bic,account,holder", "-o", "bic.store", cwd=tmp)
    # A public key with the tessara party's secret key beside it.
    velmora("keygen", "stranger", cwd=tmp)
    shutil.copy(tmp / "tessara.key", tmp / "stranger.key")
    write_table(tmp / "holes.csv", {"sender_bank": ["NL01", "NL01"],
                                    "sender_account": ["001", ""], "sender_holder": ["a", "b"],
                                    "receiver_bank": ["DE02", "DE02"],
                                    "receiver_account": ["1", "2"],
                                    "receiver_holder": ["a", "b"]})
    # A ';' export read as ','; a customer row in it must not reach the message.
    (tmp / "semicolons.csv").write_text("account\n1\n00420017;DE50; Jürgen Smith, Jr.;Zürich\n")
    with open(tmp / "tx_bad_row.csv", "w") as f:
        f.write("sender_bank,sender_account,sender_holder,receiver_bank,receiver_account,"
                "receiver_holder\n")
        f.write("NL01,1,a,DE02,1,b\n" * 40_000 + "NL01,1;DE50,Jürgen Smith, Jr.,a,DE02,1,b\n")
    with zipfile.ZipFile(tmp / "accounts.xlsx", "w") as z:
        z.writestr("xl/workbook.xml", "<workbook/>")
    return tmp


def reframed(source, target, **fields):
    """A copy of a store with header fields changed, sealed again: a store of another time,
    or as one made before those fields were recorded."""
    store = vp.load(source)
    vp.Store(dataclasses.replace(store.header, **fields), bytes(store.body)).save(target)


TX_COLUMNS = ["sender_bank", "sender_account", "sender_holder", "receiver_bank",
              "receiver_account", "receiver_holder"]
SENDER_MAP = "sender_bank=bank_code,sender_account=account,sender_holder=holder"
RECEIVER_MAP = "receiver_bank=bank_code,receiver_account=account,receiver_holder=holder"


def query_args(*extra, **options):
    """query of tx.csv against both banks' stores, with options changed (sender_store=...)."""
    given = {"transactions": "tx.csv", "sender_columns": SENDER_MAP,
             "receiver_columns": RECEIVER_MAP, "sender_store": "sender.store",
             "receiver_store": "receiver.store", "sender_key": "sender.pub",
             "receiver_key": "receiver.pub", "tessara_key": "tessara.pub", "output": "OUT"}
    given.update(options)
    options = [(f"--{name.replace('_', '-')}", value) for name, value in given.items()]
    return ["query", *extra, *[part for option in options for part in option]]


def finish_args(batch="batch", sender="batch.alpha.shares", receiver="batch.beta.shares",
                key="tessara.key"):
    return ["finish", "--batch", batch, "--sender-shares", sender, "--receiver-shares",
            receiver, "--secret-key", key, "-o", "OUT"]


STORE_ARGS = ["--sender-columns", SENDER_MAP, "--receiver-columns", RECEIVER_MAP,
              "--sender-store", "sender.store",
              "--receiver-store", "receiver.store", "--tessara-key", "tessara.pub",
              "--sender-key", "sender.pub", "--receiver-key", "receiver.pub", "-o", "OUT"]

MISTAKES = [
    ("wrong bank key in decrypt", ["decrypt", "--secret-key", "receiver.key", "--counterpart",
                                   "sender.pub", "--no-store-check", "batch/alpha", "-o",
                                   "OUT"],
     "made for the sender bank"),
    ("wrong counterpart in decrypt", ["decrypt", "--secret-key", "sender.key", "--counterpart",
                                      "tessara.pub", "--store", "sender.store", "batch/alpha",
                                      "-o", "OUT"],
     "pairs this bank with the receiver bank"),
    ("store of another bank", ["query", "--transactions", "tx.csv", *STORE_ARGS[:11],
                               "receiver.pub", *STORE_ARGS[12:]], "made by the bank"),
    ("shares from another batch", finish_args(sender="other.alpha.shares"), "batch"),
    ("gamma and delta swapped", finish_args(batch="swapped"), "swapped"),
    ("truncated store", ["query", "--transactions", "tx.csv", *STORE_ARGS[:5],
                         "truncated.store", *STORE_ARGS[6:]], "truncated"),
    ("altered store", ["query", "--transactions", "tx.csv", *STORE_ARGS[:5], "altered.store",
                       *STORE_ARGS[6:]], "checksum"),
    ("stale store", ["decrypt", "--secret-key", "sender.key", "--counterpart", "receiver.pub",
                     "--store", "sender.new.store", "batch/alpha", "-o", "OUT"], "stale store"),
    ("wrong kind", ["decrypt", "--secret-key", "sender.key", "--counterpart", "receiver.pub",
                    "--store", "sender.store", "sender.store", "-o", "OUT"],
     "not alpha or beta"),
    ("secret key as public key", ["build-store", "--public-key", "sender.key", "--rows",
                                  "sender_rows.csv", "--columns", "bank_code,account", "-o",
                                  "OUT"], "secret key"),
    ("unequal counts", finish_args(sender="short.shares"), "different numbers of records"),
    ("wrong tessara key", finish_args(key="sender.key"), "tessara key"),
    ("missing cell", ["query", "--transactions", "holes.csv", *STORE_ARGS],
     "row 2, column 'sender_account' of holes.csv is empty"),
    ("missing column", ["build-store", "--public-key", "sender.pub", "--rows",
                        "sender_rows.csv", "--columns", "bank_code,iban", "-o", "OUT"],
     "no column 'iban'"),
    # What a store records: when it was built, its validity, its key columns.
    ("store past its validity", query_args(sender_store="expired.store"), "expired at"),
    ("store older than the maximum age", query_args("--max-store-age", "1d",
                                                    sender_store="old.store"),
     "was built 2d ago"),
    ("another bank's store at decrypt", ["decrypt", "--secret-key", "sender.key",
                                         "--counterpart", "receiver.pub", "--store",
                                         "receiver.store", "batch/alpha", "-o", "OUT"],
     "not by this bank"),
    ("fewer key columns",
     query_args(sender_columns="sender_bank=bank_code,sender_account=account"),
     "the sender store was built from 3 key columns named bank_code, account, ?"),
    ("key columns in another order",
     query_args(sender_columns="sender_account=account,sender_bank=bank_code,"
                "sender_holder=holder"), "name them in another order"),
    ("names the store was not built from",
     query_args(receiver_columns="receiver_bank,receiver_account,receiver_holder"),
     "'receiver_bank' is not one of its names"),
    ("sides swapped", query_args(receiver_store="bic.store",
                                 sender_columns="receiver_bank=bic,receiver_account=account,"
                                 "receiver_holder=holder", receiver_columns=SENDER_MAP),
     "the sender and receiver columns are swapped"),
    ("header-only rows file", ["build-store", "--public-key", "sender.pub", "--rows",
                               "empty.csv", "--columns", "bank_code,account", "-o", "OUT"],
     "no rows were read from empty.csv"),
    ("Parquet rows file of no rows", ["build-store", "--public-key", "sender.pub", "--rows",
                                      "empty.parquet", "--columns", "account", "-o", "OUT"],
     "no rows were read from empty.parquet"),
    ("no transactions", query_args(transactions="tx_empty.csv"),
     "no transactions were read from tx_empty.csv"),
    ("store of no rows", query_args(sender_store="empty.store"),
     "the sender store has no rows"),
    ("validity already past", ["build-store", "--public-key", "sender.pub", "--rows",
                               "sender_rows.csv", "--columns", "account", "--valid-until",
                               "2020-01-01", "-o", "OUT"], "which is past"),
    ("tessara key of another key pair", query_args(tessara_key="stranger.pub"),
     "but stranger.key beside it is the secret key of"),
    ("a ';' row in a ',' file", ["build-store", "--public-key", "sender.pub", "--rows",
                                 "semicolons.csv", "--columns", "account", "-o", "OUT"],
     "semicolons.csv, row 2: 2 fields where the header has 1 (is the file separated by ';'? "
     "pass --delimiter ';')"),
    ("a bad row deep in the transactions", ["query", "--transactions", "tx_bad_row.csv",
                                            *STORE_ARGS],
     "tx_bad_row.csv, row 40001: 8 fields where the header has 6"),
    ("a workbook", ["build-store", "--public-key", "sender.pub", "--rows", "accounts.xlsx",
                    "--columns", "account", "-o", "OUT"],
     "accounts.xlsx is an Excel workbook: export it as CSV or Parquet"),
]


@pytest.mark.parametrize("label, args, words", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_a_mistake_is_one_line_and_writes_nothing(world, label, args, words):
    before = set(os.listdir(world))
    result = velmora(*args, cwd=world, check=False)
    assert result.returncode == 1, (result.stdout, result.stderr)
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora: error: "), result.stderr
    assert words in lines[0]
    assert set(os.listdir(world)) == before  # no output, no temporary file
    secrets = [vp.load_secret_key(world / f"{p}.key").secret_bytes() for p in
               ("sender", "receiver", "tessara")]
    for secret in secrets:
        for form in (secret.hex(), secret.hex().upper()):
            assert form not in result.stdout + result.stderr
    for cell in ("Jürgen", "DE50", "Zürich"):
        assert cell not in result.stderr


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


def test_progress_counts_rows_and_logs_lines_where_no_terminal():
    # Off a terminal: nothing in the first seconds, then a timestamped line every few
    # seconds, each phase in rows (a native call's own units scaled to the rows), and the
    # line where a phase that showed lines ended.
    clock, log = Clock(), Stream(tty=False)
    bar = Bar("build-store", quiet=False, stream=log, clock=clock)
    bar.phase("reading rows.csv")(250_000, 0)
    clock.now = 2.0
    bar(500_000, 0)
    assert log.getvalue() == ""
    build = bar.phase("building the store", 1_000_000)
    for step in range(1, 10):
        clock.now = 2.0 + 1.6 * step
        build(step * 106_000, 1_060_000)  # steps of the encoder, not rows
    bar.close()
    lines = log.getvalue().splitlines()
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ velmora build-store: building the store: "
    assert [re.sub(stamp, "", line) for line in lines] == [
        "200000 of 1000000 rows", "600000 of 1000000 rows", "900000 of 1000000 rows"]
    assert all(re.match(stamp, line) for line in lines)
    # On a terminal the bar counts the same rows; --quiet shows nothing anywhere.
    terminal = Stream(tty=True)
    bar = Bar("build-store", quiet=False, stream=terminal)
    bar.phase("building the store", 1_000_000)(530_000, 1_060_000)
    assert (bar._bar.n, bar._bar.total) == (500_000, 1_000_000)
    bar.close()
    assert "building the store" in terminal.getvalue()
    for tty in (True, False):
        quiet, clock = Stream(tty), Clock()
        bar = Bar("query", quiet=True, stream=quiet, clock=clock)
        clock.now = 100.0
        bar.phase("querying")(5, 10)
        bar.close()
        assert quiet.getvalue() == ""


def test_version(tmp_path):
    assert velmora("--version", cwd=tmp_path).stdout.strip() == f"velmora {vp.__version__}"
    assert vp.__version__[0].isdigit()


@pytest.mark.parametrize("args", [
    ["build-store", "--rows", "x.csv"],
    # A bank names its current store, or says explicitly that it does not check it.
    ["decrypt", "--secret-key", "s.key", "--counterpart", "r.pub", "alpha", "-o", "x"],
    ["decrypt", "--secret-key", "s.key", "--counterpart", "r.pub", "--store", "s.store",
     "--no-store-check", "alpha", "-o", "x"],
    ["build-store", "--public-key", "b.pub", "--rows", "r.csv", "--columns", "a", "-o", "x",
     "--valid-for", "7"],
    ["query", "--max-store-age", "yesterday"],
], ids=["missing option", "no store check chosen", "both store options", "duration unit",
        "duration text"])
def test_usage_errors_exit_2(tmp_path, args):
    result = velmora(*args, cwd=tmp_path, check=False)
    assert result.returncode == 2, result.stderr


def test_suspect_cells_are_one_warning_line_each(world, tmp_path):
    # A bank's export with formula cells and account numbers that lost their leading zeros:
    # the store is built, with one line per finding, a count and no value.
    shutil.copy(world / "sender.pub", tmp_path)
    accounts = [f"{i:08d}" for i in range(1000, 1100)]
    exported = ([f'="{a}"' for a in accounts[:7]] + [a.lstrip("0") for a in accounts[7:10]]
                + accounts[10:])
    write_table(tmp_path / "rows.csv", {"account": exported})
    result = velmora("build-store", "--public-key", "sender.pub", "--rows", "rows.csv",
                     "--columns", "account", "-o", "s.store", cwd=tmp_path)
    assert result.stderr.splitlines() == [
        "velmora: warning: 7 cells of column 'account' of rows.csv look like spreadsheet "
        'formulas (="..."); export the values, not formulas',
        "velmora: warning: 3 cells of column 'account' of rows.csv hold only digits, fewer "
        "than its usual 8 characters: leading zeros lost (a spreadsheet read them as "
        "numbers)? export the column as text"]
    assert not any(a in result.stderr for a in accounts)
    # The store recorded the width; the tessara party's transactions are held against it.
    result = velmora(*query_args(transactions="tx.csv"), cwd=world)
    assert result.stderr.splitlines() == [
        "velmora: warning: 10 cells of column 'sender_account' of tx.csv hold only digits, "
        "fewer than the 8 characters of the sender store's column 'account': leading zeros "
        "lost (a spreadsheet read them as numbers)? export the column as text"]
    shutil.rmtree(world / "OUT")
    # A clean file gives no warning.
    write_table(tmp_path / "clean.csv", {"account": accounts})
    result = velmora("build-store", "--public-key", "sender.pub", "--rows", "clean.csv",
                     "--columns", "account", "-o", "c.store", cwd=tmp_path)
    assert result.stderr == ""


def test_stores_made_before_their_facts_were_recorded_still_work(world):
    # Zeros where a store records its build time, validity and key columns: unknown. The
    # store is accepted, with one warning line for each check that cannot be made.
    for bank in ("sender", "receiver"):
        reframed(world / f"{bank}.store", world / f"{bank}.unrecorded.store", key_columns=0,
                 built=0, valid_until=0, column_digests=bytes(16), columns_digest=bytes(8),
                 widths=bytes(8))
    result = velmora(*query_args("--max-store-age", "1d",
                                 sender_store="sender.unrecorded.store",
                                 receiver_store="receiver.unrecorded.store"), cwd=world)
    assert result.stderr.splitlines() == [
        "velmora: warning: the sender store was made before stores recorded when they were "
        "built: its age cannot be checked against the maximum of 1d",
        "velmora: warning: the receiver store was made before stores recorded when they were "
        "built: its age cannot be checked against the maximum of 1d",
        "velmora: warning: the sender store was made before stores recorded their key "
        "columns: the number and names of the sender columns cannot be checked",
        "velmora: warning: the receiver store was made before stores recorded their key "
        "columns: the number and names of the receiver columns cannot be checked"]
    assert "unknown (not recorded)" in velmora("inspect", "sender.unrecorded.store",
                                               cwd=world).stdout
    shutil.rmtree(world / "OUT")


@pytest.fixture
def busy_machine():
    """As many busy processes as the machine has cores, for the length of a test: a step must
    see Ctrl-C on time on a machine that others keep fully loaded."""
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
             for _ in range(max(2, len(os.sched_getaffinity(0))))]
    try:
        time.sleep(0.2)
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


@pytest.fixture(scope="module")
def bank_rows(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("ctrl-c")
    velmora("keygen", "bank", cwd=tmp)
    pq.write_table(pa.table({"account": [f"{i:012d}" for i in range(300_000)]}),
                   tmp / "rows.parquet")
    return tmp


# When Ctrl-C comes: this long after the start (pyarrow and the extension are loading, slowly
# on a loaded machine), or half a second into the native build. The interpreter's own start
# comes first (20 ms on an idle machine, up to 80 ms on a loaded one): until it runs the
# console script, Ctrl-C is Python's.
MOMENTS = [("importing", 0.15), ("loading", 0.3), ("reading", 0.6), ("building", None)]


@pytest.mark.parametrize("moment, delay", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_ctrl_c_ends_a_step_within_a_second_and_writes_nothing(bank_rows, busy_machine, moment,
                                                               delay):
    before = set(os.listdir(bank_rows))
    # A run started with SIGINT ignored (a background job of a shell) would hand that on to the
    # command, which then rightly ignores Ctrl-C too: the command starts with the default.
    process = subprocess.Popen([VELMORA, "build-store", "--public-key", "bank.pub", "--rows",
                                "rows.parquet", "--columns", "account", "-o", "bank.store"],
                               cwd=bank_rows, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    if delay is None:
        # The temporary store appears just before the native build starts.
        deadline = time.monotonic() + 60
        while not any(n.startswith(".bank.store.") for n in os.listdir(bank_rows)):
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        delay = 0.5
    time.sleep(delay)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=30)
    assert time.monotonic() - sent < 1.0
    assert "Traceback" not in err, err
    assert process.returncode == 130, err
    assert err.strip() == "velmora: interrupted; nothing was written"
    assert set(os.listdir(bank_rows)) == before
