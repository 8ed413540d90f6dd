#!/usr/bin/env python3
"""A complete run of the three-party matching protocol on generated sample data.

Two banks each hold a table of account rows. A third party, the tessara party, holds payment
transactions, each with a sender account row and a receiver account row. Together they find
out, per transaction, whether the sender row is in the sender bank's table and the receiver
row in the receiver bank's table, while no party shows its table to another:

  1. every party makes a key pair (key_gen);
  2. each bank publishes an oblivious store of its rows (build_okvs);
  3. the tessara party turns its transactions into encrypted queries (initiate_queries);
  4. the queries are re-randomised (randomize) and added up record by record (combine);
  5. each bank applies its secret key to its part of the result (decrypt);
  6. the tessara party learns one match flag per transaction (finish).

The sample data comes from a seeded generator so that runs can be compared; the cryptography
always draws fresh randomness. The program checks every flag against the known answer and
exits with status 1 on any mismatch.

    python examples/three_party.py --bank-rows 2000 --transactions 2000 --seed 7

With --write-csv DIR it runs no protocol: it writes the same sample data into DIR as the
`velmora` command's input files (examples/velmora_flow.sh runs the parties on them).
"""

import argparse
import csv
import os
import random
import sys
import time

import velmora

FIRST_NAMES = [
    "Anna", "Jan", "Zoë", "François", "Søren", "Łukasz", "Ayşe", "José", "Björn", "Chloé",
    "Nguyễn", "Dmitri", "Aoife", "Mehmet", "Ingrid", "Paulo", "Yuki", "Priya", "Kateřina", "Emil",
]
LAST_NAMES = [
    "de Vries", "Müller", "Dupont", "Nowak", "Jansen", "Ødegaard", "García", "Rossi", "Öztürk",
    "Novák", "Kowalski", "Smith", "O'Brien", "Håkansson", "Papadopoulos", "Szabó", "Ivanova",
    "Fernández", "Lindqvist", "Černý",
]
CITIES = [
    "Amsterdam", "Berlin", "Paris", "København", "Kraków", "İstanbul", "Málaga", "Zürich",
    "Göteborg", "Brno", "Łódź", "Dublin", "Thessaloniki", "Reykjavík", "Antwerpen",
]

# Country code -> the national account number's layout: "A" a letter, "9" a digit.
ACCOUNT_LAYOUTS = {"NL": "AAAA9999999999", "DE": "999999999999999999", "BE": "999999999999"}


def iban_check_digits(country, bban):
    """The two check digits of an IBAN (ISO 13616: mod 97 of the rearranged number)."""
    digits = "".join(str(int(ch, 36)) for ch in bban + country + "00")
    return "%02d" % (98 - int(digits) % 97)


class SampleData:
    """Account rows and transactions; every random choice comes from one seeded generator."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.used_ibans = set()

    def iban(self):
        while True:
            country = self.rng.choice(sorted(ACCOUNT_LAYOUTS))
            bban = "".join(
                self.rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") if c == "A" else
                self.rng.choice("0123456789")
                for c in ACCOUNT_LAYOUTS[country]
            )
            iban = country + iban_check_digits(country, bban) + bban
            if iban not in self.used_ibans:
                self.used_ibans.add(iban)
                return iban

    def account(self):
        """One row: account number, holder, city, date of birth; some cells are empty."""
        rng = self.rng
        name = f"{rng.choice(FIRST_NAMES)} {rng.choice(LAST_NAMES)}"
        city = rng.choice(CITIES) if rng.random() > 0.05 else ""
        born = ""
        if rng.random() > 0.15:
            born = f"{rng.randint(1940, 2005)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
        return [self.iban(), name, city, born]

    def bank(self, rows):
        return [self.account() for _ in range(rows)]

    def party_row(self, bank_rows):
        """A transaction's row for one side: held by the bank, unknown, or a near miss."""
        roll = self.rng.random()
        if roll < 0.65:
            return list(self.rng.choice(bank_rows))
        if roll < 0.90:
            return self.account()
        # The bank's row with the holder's name written differently: not the same row.
        row = list(self.rng.choice(bank_rows))
        row[1] = row[1].upper()
        return row

    def transactions(self, count, sender_rows, receiver_rows):
        return [
            (self.party_row(sender_rows), self.party_row(receiver_rows)) for _ in range(count)
        ]


# The files of --write-csv: each bank's accounts, the tessara party's transactions (the
# sender's and the receiver's account and holder) and the flags `velmora finish` must write.
ACCOUNT_COLUMNS = ["account", "holder", "city", "born"]
TRANSACTION_COLUMNS = ["sender_account", "sender_holder", "receiver_account", "receiver_holder"]


def write_csv(folder, sender_bank, receiver_bank, transactions):
    """The velmora command's input files and the known flags, rows keyed by account and
    holder (city and birth date may be empty, which a key's cells must not be)."""

    def write(name, header, rows):
        with open(os.path.join(folder, name), "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, lineterminator="\n")
            writer.writerow(header)
            writer.writerows(rows)

    write("sender_accounts.csv", ACCOUNT_COLUMNS, sender_bank)
    write("receiver_accounts.csv", ACCOUNT_COLUMNS, receiver_bank)
    write("transactions.csv", TRANSACTION_COLUMNS,
          (sender[:2] + receiver[:2] for sender, receiver in transactions))
    sender_keys = {tuple(row[:2]) for row in sender_bank}
    receiver_keys = {tuple(row[:2]) for row in receiver_bank}
    write("expected_flags.csv", ["row", "match"], (
        (i + 1, "true" if tuple(s[:2]) in sender_keys and tuple(r[:2]) in receiver_keys
         else "false")
        for i, (s, r) in enumerate(transactions)))


def row_key(row):
    # The module keys a row by its cells' text joined without a separator.
    return "".join(row)


class Timer:
    """Prints each protocol step with its time and throughput."""

    def step(self, label, records, call, *args):
        start = time.perf_counter()
        result = call(*args)
        elapsed = time.perf_counter() - start
        rate = records / elapsed if elapsed > 0 else float("inf")
        print(f"  {label:<44} {elapsed * 1000:9.1f} ms {rate:12,.0f} records/s")
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bank-rows", type=int, default=2000, help="account rows per bank")
    parser.add_argument("--transactions", type=int, default=2000, help="transactions to check")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample data generator")
    parser.add_argument("--write-csv", metavar="DIR",
                        help="only write the sample data into DIR as the velmora command's "
                             "input files, with the known flags")
    args = parser.parse_args()
    if args.bank_rows < 0 or args.transactions < 0:
        parser.error("counts must not be negative")
    if args.bank_rows == 0 and args.transactions > 0:
        parser.error("transactions need banks with at least one row")

    data = SampleData(args.seed)
    sender_bank = data.bank(args.bank_rows)
    receiver_bank = data.bank(args.bank_rows)
    transactions = data.transactions(args.transactions, sender_bank, receiver_bank)
    sender_rows = [s for s, _ in transactions]
    receiver_rows = [r for _, r in transactions]
    n = len(transactions)
    if args.write_csv:
        write_csv(args.write_csv, sender_bank, receiver_bank, transactions)
        print(f"Sample data (seed {args.seed}): {args.bank_rows} rows per bank, {n} transactions, "
              f"in {args.write_csv}")
        return 0
    print(f"Sample data (seed {args.seed}): {args.bank_rows} rows per bank, {n} transactions")
    if sender_bank:
        print(f"  a sender bank row: {sender_bank[0]}")
        print(f"  a transaction:     {transactions[0] if transactions else None}")

    timer = Timer()
    print("Protocol steps:")
    sender_pk, sender_sk = timer.step("key_gen (sender bank)", 1, velmora.key_gen)
    receiver_pk, receiver_sk = timer.step("key_gen (receiver bank)", 1, velmora.key_gen)
    tessara_pk, tessara_sk = timer.step("key_gen (tessara party)", 1, velmora.key_gen)

    # Each bank publishes a store of its rows, encrypted under its own key.
    sender_okvs = timer.step(
        "build_okvs (sender bank)", len(sender_bank), velmora.build_okvs, sender_pk, sender_bank
    )
    receiver_okvs = timer.step(
        "build_okvs (receiver bank)", len(receiver_bank), velmora.build_okvs, receiver_pk,
        receiver_bank,
    )

    # The tessara party queries both stores; a record reveals nothing about either row.
    queries = timer.step(
        "initiate_queries (tessara party)", n, velmora.initiate_queries, sender_rows,
        receiver_rows, sender_okvs, receiver_okvs, tessara_pk,
    )

    # Two independently re-randomised copies, added record by record: every sum is a fresh
    # multiple of its query, so its bytes cannot be linked to the query blob.
    first = timer.step("randomize (first copy)", n, velmora.randomize, queries)
    second = timer.step("randomize (second copy)", n, velmora.randomize, queries)
    alpha, beta, gamma, delta = timer.step("combine", n, velmora.combine, first, second)

    # Each bank applies its secret key to its own component only.
    sender_shares = timer.step("decrypt (sender bank)", n, velmora.decrypt, alpha, sender_sk)
    receiver_shares = timer.step(
        "decrypt (receiver bank)", n, velmora.decrypt, beta, receiver_sk
    )
    flags = timer.step(
        "finish (tessara party)", n, velmora.finish, sender_shares, receiver_shares, gamma,
        delta, tessara_sk,
    )

    print(
        f"Sizes: stores {len(sender_okvs) / 1024:.1f} KiB and {len(receiver_okvs) / 1024:.1f} KiB, "
        f"queries {len(queries) / 1024:.1f} KiB"
    )

    # The known answer: compare what the module decided with plain set membership.
    sender_keys = {row_key(row) for row in sender_bank}
    receiver_keys = {row_key(row) for row in receiver_bank}
    counts = {}
    mismatches = []
    for i, ((sender, receiver), flag) in enumerate(zip(transactions, flags)):
        known = (row_key(sender) in sender_keys, row_key(receiver) in receiver_keys)
        counts[known] = counts.get(known, 0) + 1
        if flag != all(known):
            mismatches.append(i)

    print("Summary:")
    print(f"  matches (both accounts held)     {sum(flags):8d}")
    print(f"  sender account not held          {counts.get((False, True), 0):8d}")
    print(f"  receiver account not held        {counts.get((True, False), 0):8d}")
    print(f"  neither account held             {counts.get((False, False), 0):8d}")
    if len(flags) != n:
        print(f"FAILED: {len(flags)} flags for {n} transactions")
        return 1
    if mismatches:
        print(f"FAILED: {len(mismatches)} flags differ from the known answer: {mismatches[:5]}")
        return 1
    print(f"OK: all {n} flags equal the known answer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
