"""The parties' toolkit (velmora_party) through its Python API: the flow, the checks that
turn operators' mistakes into errors, the file format, hardened stores, errors that pickle,
and native calls that let other threads run and stop on Ctrl-C."""

import dataclasses
import hashlib
import os
import pickle
import random
import signal
import threading
import struct
import time
import unicodedata
from datetime import datetime, timezone

import pyarrow as pa
import pytest
import edwards_model as m
import velmora_party as vp
from common import length_prefixed, store_value
from velmora_party import _native

BANK_A = [["NL01", f"{i:08d}", name] for i, name in
          enumerate(["Zoë Ångström", "José Núñez", "Jürgen Groß", "Łucja", "plain", "名前"])]
BANK_B = [["DE02", f"{i:08d}", "Ørsted"] for i in range(6)]


@pytest.fixture(scope="module")
def parties():
    keys = {name: vp.keygen() for name in ("sender", "receiver", "tessara")}
    stores = {"sender": vp.build_store(keys["sender"][0], BANK_A),
              "receiver": vp.build_store(keys["receiver"][0], BANK_B)}
    return keys, stores


def transactions():
    """(senders, receivers, known flags): stored and unstored rows, NFD and padded text."""
    senders, receivers, known = [], [], []
    for i in range(40):
        s_row = list(BANK_A[i % 6]) if i % 3 else ["NL01", f"{i + 100:08d}", "x"]
        r_row = list(BANK_B[i % 6]) if i % 4 else ["DE02", "1", "Ørsted"]
        if i % 5 == 0:  # decomposed accents and spaces around cells: the same rows
            s_row = [unicodedata.normalize("NFD", c) + " " for c in s_row]
        senders.append(s_row)
        receivers.append(r_row)
        known.append(bool(i % 3) and bool(i % 4))
    return senders, receivers, known


def run_flow(keys, stores, senders, receivers, canaries=vp.DEFAULT_CANARIES):
    batch = vp.query(senders, receivers, stores["sender"], stores["receiver"],
                     keys["tessara"][0], sender_key=keys["sender"][0],
                     receiver_key=keys["receiver"][0], canaries=canaries)
    s_shares = vp.decrypt(batch.alpha, keys["sender"][1], counterpart=keys["receiver"][0],
                          current_store=stores["sender"])
    r_shares = vp.decrypt(batch.beta, keys["receiver"][1], counterpart=keys["sender"][0])
    return batch, s_shares, r_shares, vp.finish(s_shares, r_shares, batch.gamma, batch.delta,
                                                keys["tessara"][1], batch.canaries)


def test_flow_gives_the_known_flags(parties):
    keys, stores = parties
    senders, receivers, known = transactions()
    *_, flags = run_flow(keys, stores, senders, receivers)
    assert flags == known
    assert 0 < sum(flags) < len(flags)


def test_length_prefixed_keys_tell_cell_lists_apart():
    public, _ = vp.keygen()
    # One key under the plain rule, so a plain store refuses the pair; two keys otherwise.
    rows = [["NL1", "234567"], ["NL", "1234567"]]
    assert vp.build_store(public, rows).count == 2
    with pytest.raises(vp.DuplicateRowsError, match="rows 1 and 2"):
        vp.build_store(public, rows, key_rule=vp.KeyRule.PLAIN)


def test_keys_are_made_by_make_keys_alone():
    # A Keys made from Python would have no table behind it: len() on one crashed.
    keys = vp.row_keys([["NL01", "Zoë"], ["NL02", "Zoë"], ["NL03", "Zoë"]])
    assert len(keys) == 3
    for make in (_native.Keys, type(keys), lambda: _native.Keys.__new__(_native.Keys)):
        with pytest.raises(TypeError, match="^Keys objects are made by make_keys$"):
            make()
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(_native.Keys)


@pytest.mark.parametrize("rows, message", [
    ([["a", None]], "row 1, column 'cell 2' is missing"),
    ([["a", "b"], ["c", float("nan")]], "row 2, column 'cell 2' is float"),
    ([["a", "b"], ["c", "  "]], "row 2, column 'cell 2' of the rows is empty"),
    ([["a", "b"], ["c"]], "row 2 has 1 cells"),
])
def test_missing_cells_name_row_and_column(rows, message):
    public, _ = vp.keygen()
    with pytest.raises(vp.RowError, match=message):
        vp.build_store(public, rows)


def test_arrow_columns_must_be_text():
    public, _ = vp.keygen()
    table = pa.table({"bank": ["NL", "NL"], "account": pa.array([12, 34])})
    with pytest.raises(vp.RowError, match="holds int64, not text"):
        vp.build_store(public, table, ["bank", "account"])
    nulls = pa.table({"bank": ["NL", None]})
    with pytest.raises(vp.RowError, match="row 2, column 'bank' of the rows is missing"):
        vp.build_store(public, nulls, ["bank"])


def reframed(store, **fields):
    """The store with header fields changed, sealed again (a store of another time)."""
    header = dataclasses.replace(store.header, **fields)
    return vp.Store(header.sealed(store.body), store.body)


def mistakes(keys, stores):
    """(label, call, error class, words of the message): each mistake of an operator."""
    senders, receivers, _ = transactions()
    batch, s_shares, r_shares, _ = run_flow(keys, stores, senders, receivers)
    other, o_shares, _, _ = run_flow(keys, stores, senders, receivers)
    t_pub, t_sec = keys["tessara"]
    s_sec, r_sec = keys["sender"][1], keys["receiver"][1]
    fresh = vp.build_store(keys["sender"][0], BANK_A)
    count = s_shares.count - 1
    short = vp.Shares(vp.Header(**{**s_shares.header.__dict__, "count": count,
                                   "body_length": count * 32}), s_shares.body[:count * 32])
    s_pub, r_pub = keys["sender"][0], keys["receiver"][0]
    c = batch.canaries
    now = int(time.time())
    expired = reframed(stores["sender"], valid_until=now - 1)
    old = reframed(stores["sender"], built=now - 7200)

    def query(s_rows=senders, r_rows=receivers, s_store=stores["sender"],
              r_store=stores["receiver"], tessara=t_pub, s_key=s_pub, r_key=r_pub, **options):
        return lambda: vp.query(s_rows, r_rows, s_store, r_store, tessara, sender_key=s_key,
                                receiver_key=r_key, **options)

    return [
        ("wrong bank key", lambda: vp.decrypt(batch.alpha, r_sec, counterpart=s_pub),
         vp.MismatchError, "made for the sender bank"),
        ("wrong counterpart", lambda: vp.decrypt(batch.alpha, s_sec, counterpart=t_pub),
         vp.MismatchError, "pairs this bank with the receiver bank"),
        ("gamma to a bank", lambda: vp.decrypt(batch.gamma, s_sec, counterpart=r_pub),
         vp.KindError, "stays with the tessara party"),
        ("stale store", lambda: vp.decrypt(batch.alpha, s_sec, counterpart=r_pub,
                                           current_store=fresh),
         vp.MismatchError, "stale store"),
        ("shares of another batch", lambda: vp.finish(o_shares, r_shares, batch.gamma,
                                                      batch.delta, t_sec, c),
         vp.MismatchError, "batch"),
        ("canaries of another batch", lambda: vp.finish(s_shares, r_shares, batch.gamma,
                                                        batch.delta, t_sec, other.canaries),
         vp.MismatchError, "batch"),
        ("gamma and delta swapped", lambda: vp.finish(s_shares, r_shares, batch.delta,
                                                      batch.gamma, t_sec, c),
         vp.KindError, "swapped"),
        ("shares swapped", lambda: vp.finish(r_shares, s_shares, batch.gamma, batch.delta,
                                             t_sec, c), vp.KindError, "swapped"),
        ("unequal counts", lambda: vp.finish(short, r_shares, batch.gamma, batch.delta, t_sec,
                                             c),
         vp.MismatchError, "different numbers of records"),
        ("wrong tessara key", lambda: vp.finish(s_shares, r_shares, batch.gamma, batch.delta,
                                                s_sec, c), vp.MismatchError, "tessara key"),
        ("secret key as public key", lambda: vp.build_store(s_sec, BANK_A), vp.KindError,
         "secret key where a public key goes"),
        ("store as a component", lambda: vp.decrypt(stores["sender"], s_sec, counterpart=r_pub),
         vp.KindError, "not alpha or beta"),
        ("unequal rows", query(r_rows=receivers[:-1]),
         vp.MismatchError, "40 sender rows but 39 receiver rows"),
        ("store of another bank", query(s_key=r_pub), vp.MismatchError,
         "the sender store was made by the bank whose key is"),
        ("one store on both sides", query(r_store=stores["sender"], r_key=s_pub),
         vp.MismatchError, "the same store"),
        ("a bank's key as the tessara key", query(tessara=s_pub), vp.MismatchError,
         "the tessara key is a bank's key"),
        ("another bank's store as the current store",
         lambda: vp.decrypt(batch.alpha, s_sec, counterpart=r_pub,
                            current_store=stores["receiver"]), vp.MismatchError,
         "not by this bank"),
        ("store past its validity", query(s_store=expired), vp.MismatchError, "expired at"),
        ("store older than the maximum age", query(s_store=old, max_store_age="1h"),
         vp.MismatchError, "was built 2h ago"),
        ("fewer cells than key columns", query(s_rows=[r[:2] for r in senders]),
         vp.MismatchError, "built from 3 key columns (unnamed), but the sender rows have 2 "
         "cells"),
        ("no transactions", query(s_rows=[], r_rows=[]), vp.RowError,
         "no transactions were read from the transactions"),
        ("no rows for a store", lambda: vp.build_store(s_pub, []), vp.RowError,
         "no rows were read from the rows"),
        ("a validity already past", lambda: vp.build_store(s_pub, BANK_A,
                                                           valid_until="2020-01-01"),
         ValueError, "which is past"),
    ]


def test_each_mistake_is_a_clear_error(parties):
    keys, stores = parties
    secrets = [keys[p][1].secret_bytes().hex() for p in keys]
    for label, call, error, words in mistakes(*parties):
        with pytest.raises(error) as caught:
            call()
        text = str(caught.value)
        assert words in text, label
        assert "\n" not in text and not any(s in text for s in secrets), label


def digest(prefix, data, size):
    return hashlib.sha256(prefix + b"\x00" + data).digest()[:size]


def test_a_store_header_records_its_facts_where_the_format_says(tmp_path):
    # The bytes at the documented offsets, against digests computed here from the format's
    # description: the key columns' number, names and widths, the build time and validity.
    public, _ = vp.keygen()
    names = ["bank", "account", "holder"]
    rows = pa.table({"bank": ["NL01"] * 4, "account": [f"{i:08d}" for i in range(4)],
                     "holder": ["Zoë", "Ann", "Bo", "Cy"]})
    before = int(time.time())
    vp.build_store(public, rows, names, valid_for="7d", path=tmp_path / "s.store")
    data = (tmp_path / "s.store").read_bytes()
    built, until = struct.unpack_from("<QQ", data, 48)
    assert before <= built <= time.time() and until == built + 7 * 86400
    assert data[14:16] == bytes([3, 0])
    name_digests = b"".join(digest(b"velmora column", n.encode(), 4) for n in names)
    assert data[64:80] == name_digests + bytes(4)
    listed = b"".join(len(n).to_bytes(4, "little") + n.encode() for n in names)
    assert data[88:96] == digest(b"velmora columns", listed, 8)
    assert data[96:112] == bytes([0, 8]) + bytes(14)  # only the account is of digits
    store = vp.load(tmp_path / "s.store")
    assert store.key_columns == 3 and store.built_at.timestamp() == built
    assert store.valid_until == datetime.fromtimestamp(until, timezone.utc)
    # Rows as lists have no names: the number is recorded, the name digests are zero.
    unnamed = vp.build_store(public, [["NL01", "1"]],
                             valid_until=datetime(2100, 1, 1, tzinfo=timezone.utc))
    assert unnamed.key_columns == 2 and not any(unnamed.header.columns_digest)
    assert unnamed.valid_until.year == 2100
    assert vp.build_store(public, [], allow_empty=True).count == 0
    with pytest.raises(ValueError, match="not both"):
        vp.build_store(public, rows, names, valid_for="1d", valid_until="2100-01-01")
    # The store's fields are a store's alone.
    with pytest.raises(ValueError, match="only a store"):
        vp.Header(vp.Kind.COMPONENT, 1, 32, role=vp.Role.ALPHA, built=built)


def test_query_columns_must_be_the_store_key_columns():
    # A sender bank keyed by (bank_code, iban), a receiver bank by (bic, account): the
    # tessara party's columns are matched by name, in the store's order.
    keys = {name: vp.keygen() for name in ("sender", "receiver", "tessara")}
    s_rows = pa.table({"bank_code": ["NL01", "NL01"], "iban": ["00420017", "00420018"]})
    r_rows = pa.table({"bic": ["DE02", "DE02"], "account": ["7", "8"]})
    stores = (vp.build_store(keys["sender"][0], s_rows, ["bank_code", "iban"]),
              vp.build_store(keys["receiver"][0], r_rows, ["bic", "account"]))
    tx = pa.table({"s_bank": ["NL01", "NL01"], "s_iban": ["00420017", "00420099"],
                   "r_bank": ["DE02", "DE02"], "r_account": ["8", "8"]})

    def query(senders, receivers, s_table=tx):
        batch = vp.query(s_table, tx, *stores, keys["tessara"][0], senders, receivers,
                         sender_key=keys["sender"][0], receiver_key=keys["receiver"][0])
        shares = (vp.decrypt(batch.alpha, keys["sender"][1], counterpart=keys["receiver"][0]),
                  vp.decrypt(batch.beta, keys["receiver"][1], counterpart=keys["sender"][0]))
        return vp.finish(*shares, batch.gamma, batch.delta, keys["tessara"][1],
                         batch.canaries)

    mapped_r = ["r_bank=bic", "r_account=account"]
    assert query(["s_bank=bank_code", "s_iban=iban"], mapped_r) == [True, False]
    # Columns with the bank's own names need no mapping.
    assert query(["bank_code", "iban"], mapped_r, s_rows) == [True, True]
    for senders, receivers, words in [
        (["s_iban=iban", "s_bank=bank_code"], mapped_r,
         "built from 2 key columns named bank_code, iban (digest "),
        (["s_iban=iban"], mapped_r, "named ?, iban (digest"),
        (["s_bank=bank_code", "s_iban=account"], mapped_r, "'account' is not one of its names"),
        (["s_bank", "s_iban"], mapped_r, "none of them yours"),
        (mapped_r, ["s_bank=bank_code", "s_iban=iban"],
         "sender and receiver columns are swapped"),
        (["s_bank=", "s_iban=iban"], mapped_r, "YOURS=THEIRS"),
    ]:
        with pytest.raises((vp.MismatchError, vp.RowError)) as caught:
            query(senders, receivers)
        assert words in str(caught.value), (senders, receivers, str(caught.value))


def test_errors_are_the_built_ins_they_match():
    for error, built_in in [(vp.KindError, TypeError), (vp.FormatError, ValueError),
                            (vp.RowError, ValueError), (vp.DuplicateRowsError, ValueError),
                            (vp.MismatchError, ValueError), (vp.WrongSharesError, ValueError),
                            (vp.CorruptInputError, ValueError)]:
        assert issubclass(error, vp.VelmoraError) and issubclass(error, built_in), error


def test_errors_pickle_with_their_message():
    for error in [vp.VelmoraError("a"), vp.MismatchError("batch x"), vp.FormatError("f"),
                  vp.DuplicateRowsError("rows 1 and 2", 0, 1)]:
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is type(error) and str(again) == str(error)
        assert isinstance(again, Exception)
    assert pickle.loads(pickle.dumps(vp.DuplicateRowsError("d", 3, 4))).second == 4


def test_files_round_trip_and_reject_damage(parties, tmp_path):
    keys, stores = parties
    path = tmp_path / "bank.store"
    stores["sender"].save(path)
    loaded = vp.load(path)
    assert isinstance(loaded, vp.Store) and bytes(loaded.body) == bytes(stores["sender"].body)
    data = path.read_bytes()
    for label, damaged, words in [
        ("truncated", data[:-100], "truncated"),
        ("altered", data[:500] + bytes([data[500] ^ 1]) + data[501:], "checksum"),
        ("altered header", data[:90] + bytes([data[90] ^ 1]) + data[91:], "checksum"),
        ("raw module bytes", data[128:], "not a velmora file"),
    ]:
        bad = tmp_path / label
        bad.write_bytes(damaged)
        with pytest.raises(vp.FormatError, match=words):
            vp.load(bad)
    # Keys: the secret key file is private, refused when others can read it, and never
    # shows its bytes.
    pub, sec = keys["sender"]
    sec.save(tmp_path / "k.key")
    pub.save(tmp_path / "k.pub")
    assert os.stat(tmp_path / "k.key").st_mode & 0o777 == 0o600
    assert vp.load_secret_key(tmp_path / "k.key").fingerprint == pub.fingerprint
    assert sec.secret_bytes().hex() not in repr(sec) and pub.fingerprint in repr(sec)
    with pytest.raises(vp.KindError, match="secret key, not a public key"):
        vp.load_public_key(tmp_path / "k.key")
    os.chmod(tmp_path / "k.key", 0o640)
    with pytest.raises(vp.KeyFileError, match="chmod 600"):
        vp.load_secret_key(tmp_path / "k.key")


def test_bytes_like_inputs_are_read_in_place(parties, tmp_path):
    keys, stores = parties
    senders, receivers, known = transactions()
    batch, s_shares, r_shares, _ = run_flow(keys, stores, senders, receivers)
    for wrap in (bytes, bytearray, memoryview):
        gamma = vp.Component(batch.gamma.header, wrap(batch.gamma.body))
        assert vp.finish(s_shares, r_shares, gamma, batch.delta, keys["tessara"][1],
                         batch.canaries) == known


def prime_order_pair(value):
    return all(m.mul(m.L, m.from_representative(value[i:i + 32])) == m.IDENTITY
               for i in (0, 32))


def test_toolkit_stores_are_hardened():
    # Stored values of a toolkit store against the cells an unstored row reads: under the
    # subgroup test (both points of prime order; 1/64 for random cells, always for the
    # module's stores) and by bit 0 of each representative. 150 rows each, fixed seed;
    # bounds far outside what chance gives (false failure far below 1e-6).
    rng = random.Random(12)
    public, _ = vp.keygen()
    rows = [[f"{rng.getrandbits(64):x}"] for _ in range(150)]
    store = vp.build_store(public, rows)
    assert store.form == vp.StoreForm.HARDENED
    stored = [store_value(store.body, length_prefixed(r)) for r in rows]
    unstored = [store_value(store.body, length_prefixed([f"no {i}"])) for i in range(150)]
    for values in (stored, unstored):
        assert sum(prime_order_pair(v) for v in values) <= 15
        low_bits = sum(v[0] & 1 for v in values) + sum(v[32] & 1 for v in values)
        assert 90 <= low_bits <= 210
    compatible = vp.build_store(public, rows[:20], compatible=True)
    plain = [store_value(compatible.body, "".join(r).encode()) for r in rows[:20]]
    assert all(prime_order_pair(v) for v in plain)


def test_other_threads_run_during_a_store_build():
    # A heartbeat thread ticks every 10 ms, first for a second with this thread idle (what
    # the machine's other load does to it alone), then through a store build of 2·10^5 rows,
    # which must add no gap of more than half a second to that. A build that held the
    # interpreter lock would stop it for the whole build, several seconds.
    public, _ = vp.keygen()
    rows = pa.table({"account": [f"{i:010d}" for i in range(200_000)]})
    gaps, done, phase = {"idle": [], "build": []}, threading.Event(), ["idle"]

    def heartbeat():
        last = time.monotonic()
        while not done.is_set():
            time.sleep(0.01)
            now = time.monotonic()
            gaps[phase[0]].append(now - last)
            last = now

    ticker = threading.Thread(target=heartbeat)
    ticker.start()
    calls = []
    try:
        time.sleep(1.0)
        phase[0] = "build"
        vp.build_store(public, rows, ["account"], progress=lambda d, t: calls.append((d, t)))
    finally:
        done.set()
        ticker.join()
    assert max(gaps["build"]) <= 0.5 + max(gaps["idle"]), (max(gaps["build"]), max(gaps["idle"]))
    assert len(calls) >= 10 and calls[-1][0] == calls[-1][1]


def test_ctrl_c_ends_a_native_call_with_keyboard_interrupt():
    public, _ = vp.keygen()
    rows = pa.table({"account": [f"{i:010d}" for i in range(400_000)]})
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    # Python raises KeyboardInterrupt only if SIGINT was not ignored when it started (as in a
    # background job of a shell): the handler is set for the test.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer = threading.Timer(1.0, interrupt)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            vp.build_store(public, rows, ["account"])
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - sent[0] < 0.5
