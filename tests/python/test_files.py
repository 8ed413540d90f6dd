"""How the steps write and read their files, through the `velmora` command as installed and
through the API: an existing output is replaced only with --force and a secret key file
never; a batch directory is written by one run at a time and never half replaced; a full
file system, an input replaced while a step holds it, a hostile header and a failing query
each end in one line with nothing written; and the exit statuses."""

import contextlib
import errno
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velmora_party as vp
from velmora_party import cli
from test_cli import run_flow, setup_parties, velmora, write_table

NO_SPACE = "velmora: error: no space left on the device for "


@pytest.fixture(scope="module")
def flow(tmp_path_factory):
    """Keys, stores, one batch, its shares and flags (setup_parties' 30 transactions)."""
    tmp = tmp_path_factory.mktemp("outputs")
    setup_parties(tmp, ".csv")
    run_flow(tmp, ".csv")
    return tmp


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def one_error_line(result):
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("velmora: error: "), result.stderr
    return lines[0]


# Each writing step, with OUT as its output.
STEPS = [
    ("build-store", ["build-store", "--public-key", "sender.pub", "--rows", "sender_rows.csv",
                     "--columns", "bank_code,account,holder", "-o", "OUT"]),
    ("decrypt", ["decrypt", "--secret-key", "sender.key", "--counterpart", "receiver.pub",
                 "--store", "sender.store", "batch/alpha", "-o", "OUT"]),
    ("finish", ["finish", "--batch", "batch", "--sender-shares", "batch.alpha.shares",
                "--receiver-shares", "batch.beta.shares", "--secret-key", "tessara.key",
                "-o", "OUT"]),
    ("export-raw", ["export-raw", "batch/alpha", "-o", "OUT"]),
]


def with_output(args, out):
    return [out if a == "OUT" else a for a in args]


@pytest.mark.parametrize("label, args", STEPS, ids=[s[0] for s in STEPS])
def test_an_existing_output_is_replaced_only_with_force(flow, label, args):
    out = f"{label}.out"
    (flow / out).write_bytes(b"yesterday's output")
    before = set(os.listdir(flow))
    refused = velmora(*with_output(args, out), cwd=flow, check=False)
    assert refused.returncode == 1
    assert one_error_line(refused) == f"velmora: error: {out} exists; pass --force to replace it"
    assert (flow / out).read_bytes() == b"yesterday's output"
    assert set(os.listdir(flow)) == before
    velmora(*with_output(args, out), "--force", cwd=flow)
    assert (flow / out).read_bytes() != b"yesterday's output"
    # A secret key file is never replaced, not even with --force.
    key = f"{label}.key"
    shutil.copy(flow / "receiver.key", flow / key)
    kept = digest(flow / key)
    refused = velmora(*with_output(args, key), "--force", cwd=flow, check=False)
    assert refused.returncode == 1
    assert f"{key} is a secret key; velmora never replaces one" in one_error_line(refused)
    assert digest(flow / key) == kept


def test_keygen_replaces_a_public_key_only_with_force_and_a_secret_key_never(flow):
    (flow / "kg.pub").write_bytes(b"old")
    refused = velmora("keygen", "kg", cwd=flow, check=False)
    assert one_error_line(refused) == "velmora: error: kg.pub exists; pass --force to replace it"
    assert not (flow / "kg.key").exists()
    velmora("keygen", "kg", "--force", cwd=flow)
    kept = digest(flow / "kg.key")
    refused = velmora("keygen", "kg", "--force", cwd=flow, check=False)
    assert "kg.key is a secret key" in one_error_line(refused)
    assert digest(flow / "kg.key") == kept


def test_api_saves_refuse_existing_files_and_never_replace_a_secret_key(flow, tmp_path):
    public, secret = vp.keygen()
    key_file = tmp_path / "mine.key"
    secret.save(key_file)
    kept = digest(key_file)
    target = tmp_path / "taken"
    for obj in (public, secret, vp.load(flow / "batch.alpha.shares")):
        target.write_bytes(b"old")
        with pytest.raises(vp.OutputError, match="taken exists; pass --force"):
            obj.save(target)
        obj.save(target, force=True)
        assert target.read_bytes() != b"old"
        target.unlink()
        with pytest.raises(vp.OutputError, match="is a secret key"):
            obj.save(key_file, force=True)
        assert digest(key_file) == kept
    batch = vp.Batch.load(flow / "batch")
    target.mkdir()
    (target / "gamma").write_bytes(b"old")
    with pytest.raises(vp.OutputError, match="holds a batch already"):
        batch.save(target)
    batch.save(target, force=True)
    assert vp.Batch.load(target).batch_id == batch.batch_id


QUERY = ["query", "--transactions", "tx.csv",
         "--sender-columns", "sender_bank=bank_code,sender_account=account,sender_holder=holder",
         "--receiver-columns",
         "receiver_bank=bank_code,receiver_account=account,receiver_holder=holder",
         "--sender-store", "sender.store", "--receiver-store", "receiver.store",
         "--sender-key", "sender.pub", "--receiver-key", "receiver.pub",
         "--tessara-key", "tessara.pub", "-o"]
BATCH_FILES = ["alpha", "beta", "gamma", "delta", "canaries"]


def batch_digests(directory):
    return {name: digest(directory / name) for name in BATCH_FILES}


def test_a_batch_is_replaced_only_whole_and_with_force(flow):
    shutil.copytree(flow / "batch", flow / "old")
    before = batch_digests(flow / "old")
    refused = velmora(*QUERY, "old", cwd=flow, check=False)
    assert refused.returncode == 1
    assert "old holds a batch already" in one_error_line(refused)
    assert "--force" in refused.stderr
    assert batch_digests(flow / "old") == before
    velmora(*QUERY, "old", "--force", cwd=flow)
    replaced = vp.Batch.load(flow / "old")  # all five files of one new batch
    assert replaced.batch_id != vp.Batch.load(flow / "batch").batch_id
    assert all(digest(flow / "old" / n) != before[n] for n in BATCH_FILES)
    assert sorted(os.listdir(flow / "old")) == sorted(BATCH_FILES)


def test_one_query_at_a_time_writes_a_batch_directory(flow):
    # A run that holds the directory's lock (as a query does while it writes).
    (flow / "busy").mkdir()
    with open(flow / "busy" / ".velmora.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lock.write(f"{os.getpid()}\n")
        lock.flush()
        start = time.monotonic()
        refused = velmora(*QUERY, "busy", "--force", cwd=flow, check=False)
        assert time.monotonic() - start < 20  # at once, not after a wait
    assert refused.returncode == 1
    assert one_error_line(refused) == (
        f"velmora: error: busy is being written by another velmora query (pid {os.getpid()}): "
        "wait for it to end, or name another directory")
    assert os.listdir(flow / "busy") == [".velmora.lock"]
    # Two runs started together on a new directory: one batch, the other run refused.
    runs = [subprocess.Popen([cli_path(), *QUERY, "both"], cwd=flow, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [(r.wait(timeout=120), r.stderr.read()) for r in runs]
    assert sorted(code for code, _ in results) == [0, 1], results
    refusal = next(err for code, err in results if code == 1)
    assert "being written by another velmora query" in refusal or "holds a batch" in refusal
    vp.Batch.load(flow / "both")
    assert sorted(os.listdir(flow / "both")) == sorted(BATCH_FILES)


def cli_path():
    return str(pathlib.Path(sys.executable).parent / "velmora")


@pytest.fixture(scope="module")
def bigger(tmp_path_factory):
    """2000 rows a bank and 2000 transactions: outputs of 20 KiB and more."""
    tmp = tmp_path_factory.mktemp("bigger")
    for name in ("sender", "receiver", "tessara"):
        velmora("keygen", name, cwd=tmp)
    rows = [f"{i:08d}" for i in range(2000)]
    write_table(tmp / "rows.csv", {"account": rows})
    write_table(tmp / "tx.csv", {"s": rows, "r": rows[::-1]})
    for bank in ("sender", "receiver"):
        velmora("build-store", "--public-key", f"{bank}.pub", "--rows", "rows.csv",
                "--columns", "account", "-o", f"{bank}.store", cwd=tmp)
    velmora("query", "--transactions", "tx.csv", "--sender-columns", "s=account",
            "--receiver-columns", "r=account", "--sender-store", "sender.store",
            "--receiver-store", "receiver.store",
            "--sender-key", "sender.pub", "--receiver-key", "receiver.pub", "--tessara-key",
            "tessara.pub", "-o", "batch", cwd=tmp)
    for bank, role, other in (("sender", "alpha", "receiver"), ("receiver", "beta", "sender")):
        velmora("decrypt", "--secret-key", f"{bank}.key", "--counterpart", f"{other}.pub",
                "--store", f"{bank}.store", f"batch/{role}", "-o", f"{role}.shares", cwd=tmp)
    return tmp


@contextlib.contextmanager
def small_file_system(directory, size="16k"):
    """A tmpfs of `size` mounted on directory (root only)."""
    directory.mkdir(exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                              str(directory)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        yield directory
    finally:
        # Lazily: a step that crashed may hold it a moment longer.
        subprocess.run(["umount", "-l", str(directory)], check=True)


FULL = [
    ("build-store", ["build-store", "--public-key", "sender.pub", "--rows", "rows.csv",
                     "--columns", "account", "-o", "full/bank.store"], "full/bank.store"),
    ("query", ["query", "--transactions", "tx.csv", "--sender-columns", "s=account",
               "--receiver-columns", "r=account", "--sender-store", "sender.store",
               "--receiver-store",
               "receiver.store", "--sender-key", "sender.pub", "--receiver-key", "receiver.pub",
               "--tessara-key", "tessara.pub", "-o", "full/batch"], "full/batch"),
    ("decrypt", ["decrypt", "--secret-key", "sender.key", "--counterpart", "receiver.pub",
                 "--store", "sender.store", "batch/alpha", "-o", "full/alpha.shares"],
     "full/alpha.shares"),
    ("finish", ["finish", "--batch", "batch", "--sender-shares", "alpha.shares",
                "--receiver-shares", "beta.shares", "--secret-key", "tessara.key", "-o",
                "full/flags.csv"], "full/flags.csv"),
    ("export-raw", ["export-raw", "batch/alpha", "-o", "full/alpha.raw"], "full/alpha.raw"),
]


@pytest.mark.parametrize("label, args, output", FULL, ids=[f[0] for f in FULL])
def test_a_full_file_system_is_one_line_and_leaves_nothing(bigger, label, args, output):
    with small_file_system(bigger / "full"):
        result = velmora(*args, cwd=bigger, check=False)
        assert result.returncode == 1, (result.returncode, result.stderr)
        assert one_error_line(result).startswith(NO_SPACE + output), result.stderr
        assert os.listdir(bigger / "full") == []


def test_space_is_reserved_before_the_work(tmp_path, monkeypatch):
    # Where no small file system can be mounted: the reservation itself fails.
    public, _ = vp.keygen()

    def full(fd, offset, length):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "posix_fallocate", full)
    with pytest.raises(vp.OutputError) as caught:
        vp.build_store(public, [["a"], ["b"]], path=tmp_path / "bank.store",
                       progress=lambda done, total: pytest.fail("the build began"))
    assert str(caught.value).startswith(f"no space left on the device for {tmp_path}/bank.store (")
    assert caught.value.errno == errno.ENOSPC and os.listdir(tmp_path) == []


# A child process, since a step that maps its input dies of SIGBUS when the file is cut.
REPLACED_CHILD = textwrap.dedent("""
    import sys
    import velmora_party as vp
    path, other, how = sys.argv[1:]
    original = open(path, "rb").read()
    store = vp.load_as(vp.Store, path)
    with open(path, "r+b") as f:  # as cp does: the same file, cut, then rewritten
        f.truncate(0 if how == "rewritten" else 1000)
        if how == "rewritten":
            f.write(open(other, "rb").read())
    store.verify()
    assert bytes(store.body) == original[128:]
    print("unchanged")
""")


@pytest.mark.parametrize("how", ["cut short", "rewritten"])
def test_an_input_replaced_while_in_use_does_not_change_it(flow, tmp_path, how):
    path = tmp_path / "s.store"
    shutil.copy(flow / "sender.store", path)
    assert path.stat().st_size == (flow / "receiver.store").stat().st_size
    done = subprocess.run([sys.executable, "-c", REPLACED_CHILD, str(path),
                           str(flow / "receiver.store"), how], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "unchanged"), done.stderr[-2000:]


def hostile(source, target, **fields):
    """source with header fields changed and the checksum made to match again."""
    obj = vp.load(source)
    header = vp.Header(**{**obj.header.__dict__, **fields})
    sealed = header.sealed(obj.body)
    body = bytes(obj.body)
    if "body_length" in fields and fields["body_length"] < len(body):
        body = body[:fields["body_length"]]
    target.write_bytes(sealed.pack() + body)


HOSTILE = [
    ("store count 2^63", "sender.store", {"count": 1 << 63}),
    ("store count 2^64-1", "sender.store", {"count": (1 << 64) - 1}),
    ("store count 2^40", "sender.store", {"count": 1 << 40}),
    ("store body length 2^63", "sender.store", {"body_length": 1 << 63}),
    ("component count 2^62", "batch/alpha", {"count": 1 << 62}),
    ("component body length 2^64-1", "batch/alpha", {"body_length": (1 << 64) - 1}),
]


@pytest.mark.parametrize("label, source, fields", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_hostile_header_is_a_format_error(flow, tmp_path, label, source, fields):
    path = tmp_path / "hostile"
    hostile(flow / source, path, **fields)
    with pytest.raises(vp.FormatError):
        vp.load(path)
    result = velmora("inspect", path, cwd=flow, check=False)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    one_error_line(result)


def damaged_parquet(path, rows):
    """A Parquet file of several row groups whose third one is overwritten with zeros (its
    footer intact, so the damage is met part way through)."""
    pq.write_table(pa.table({"s": rows, "r": rows}), path, row_group_size=len(rows) // 6)
    data = bytearray(path.read_bytes())
    groups = pq.ParquetFile(path).metadata
    start = groups.row_group(2).column(0).data_page_offset
    data[start:start + 200] = bytes(200)
    path.write_bytes(bytes(data))


def query_into(directory, transactions, stores, keys, progress=None):
    return vp.query_file(transactions, ["s"], ["r"], stores[0], stores[1], keys[2],
                         directory, sender_key=keys[0], receiver_key=keys[1], chunk_rows=64,
                         progress=progress)


def interrupt_after_a_chunk(done, total):
    if done > 64:
        raise KeyboardInterrupt


def test_every_failing_query_leaves_nothing(tmp_path):
    keys = [vp.keygen()[0] for _ in range(3)]
    rows = [f"{i:06d}" for i in range(600)]
    stores = [vp.build_store(k, [[r] for r in rows]) for k in keys[:2]]
    write_table(tmp_path / "hole.csv", {"s": rows[:300] + [""] + rows[301:], "r": rows})
    damaged_parquet(tmp_path / "damaged.parquet", rows)
    pq.write_table(pa.table({"s": rows, "r": rows}), tmp_path / "whole.parquet")
    (tmp_path / "cut.parquet").write_bytes((tmp_path / "whole.parquet").read_bytes()[:-300])
    failures = [("hole.csv", None, vp.RowError),
                ("damaged.parquet", None, (OSError, pa.ArrowException, vp.VelmoraError)),
                ("cut.parquet", None, (OSError, pa.ArrowException, vp.VelmoraError)),
                ("whole.parquet", interrupt_after_a_chunk, KeyboardInterrupt)]
    for existed in (False, True):
        for name, progress, error in failures:
            directory = tmp_path / f"batch-{existed}"
            if existed:
                directory.mkdir(exist_ok=True)
            with pytest.raises(error):
                query_into(directory, tmp_path / name, stores, keys, progress)
            assert (os.listdir(directory) == []) if existed else not directory.exists(), name
    query_into(tmp_path / "batch-ok", tmp_path / "whole.parquet", stores, keys)
    assert sorted(os.listdir(tmp_path / "batch-ok")) == sorted(BATCH_FILES)


def run_main(monkeypatch, capsys, error, argv=("inspect", "x")):
    def fail(args):
        raise error

    monkeypatch.setattr(cli, "cmd_inspect", fail)
    status = cli.main(list(argv))
    return status, capsys.readouterr().err.strip()


STATUSES = [
    (vp.MismatchError("the sender store was made by another bank"), 1,
     "velmora: error: the sender store was made by another bank"),
    (FileNotFoundError(errno.ENOENT, "No such file or directory", "tx.csv"), 1,
     "velmora: error: tx.csv: No such file or directory"),
    (pa.ArrowInvalid("CSV parse error: Expected 2 columns, got 3"), 1,
     "velmora: error: CSV parse error: Expected 2 columns, got 3"),
    (MemoryError(), 1, "velmora: error: not enough memory for this step"),
    (AttributeError("'NoneType' object has no attribute 'header'"), 3,
     "velmora: internal error: AttributeError at test_files.py:"),
    (TypeError(f"cannot use {bytes(range(40))!r}"), 3, "(message not shown)"),
]


@pytest.mark.parametrize("error, status, words", STATUSES,
                         ids=[type(s[0]).__name__ for s in STATUSES])
def test_exit_statuses(monkeypatch, capsys, error, status, words):
    got, err = run_main(monkeypatch, capsys, error)
    assert got == status and len(err.splitlines()) == 1 and words in err, err
    if status == 3:
        assert err.endswith("(run with --debug for the traceback)")
        assert "\\x" not in err
    with pytest.raises(type(error)):
        run_main(monkeypatch, capsys, error, ("--debug", "inspect", "x"))
