"""A Python module for the cryptographic operations necessary to do feature extraction (element matching in two datasets).

Three parties: a sender bank and a receiver bank, each with a table of account rows, and the
tessara party, which holds payment transactions (a sender row and a receiver row each) and
learns, per transaction, one flag: whether the sender row is in the sender bank's table AND
the receiver row in the receiver bank's table. The calls, in protocol order:

    key_gen -> build_okvs (each bank) -> initiate_queries -> randomize -> combine
            -> decrypt (each bank) -> finish

Rows are sequences of sequences of str. A row's key is the UTF-8 of its cells joined with no
separator, so ["ab", "c"] and ["a", "bc"] are the same key: normalise the text the same way on
every side (for example Unicode NFC, trimmed, one case) and end each cell with a separator or
start it with its length if cells can run into each other.

Every parameter may be passed by position or by keyword. Wrong argument counts or names,
non-sequence rows and non-str cells raise TypeError; a str where rows or cells are expected
raises ValueError; a cell with a lone surrogate raises UnicodeEncodeError; two rows with the
same key in build_okvs raise ValueError. Every other failed check (an argument that is not
bytes, a key of the wrong length, 32 bytes that are not a curve point, a truncated record, a
store too short to read) raises the module's panic exception, velmora.PanicException. It
derives directly from BaseException, like SystemExit, so `except Exception` does not catch it;
it is not an attribute of the module, so catch BaseException (after letting KeyboardInterrupt,
SystemExit and GeneratorExit through) and read the message from args[0]. A one-line diagnostic
is also written to standard error. Messages never contain key material.
"""

from typing import List, Sequence, Tuple

__all__ = [
    "key_gen",
    "build_okvs",
    "initiate_queries",
    "randomize",
    "combine",
    "decrypt",
    "finish",
]

def key_gen() -> Tuple[bytes, bytes]:
    """Generates a key pair for this party, returning a tuple with (public_key: bytes, secret_key: bytes).

    Both are 32 bytes: the public key is a point encoding, the secret key a scalar. Each party
    calls it once and sends the public key to the others; the secret key never leaves it."""

def build_okvs(public_key: bytes, strings_in_each_row: Sequence[Sequence[str]]) -> bytes:
    """Builds an OKVS for one party. Takes the public key of this party and the data from the database, which is a list of rows. Each row is a list of the relevant columns as a String.

    Returns the serialized store (24 + 64*ceil(2.4*n) + 2048 bytes for n rows), which the bank
    sends to the tessara party. It holds a fresh encryption under public_key for every row and
    answers a lookup of any key, stored or not, with random-looking bytes. Two rows with the same
    key raise ValueError."""

def initiate_queries(
    sender_data: Sequence[Sequence[str]],
    receiver_data: Sequence[Sequence[str]],
    sender_okvs: bytes,
    receiver_okvs: bytes,
    tessara_pk: bytes,
) -> bytes:
    """The tessara party's queries: one 128-byte query record per transaction.

    Transaction i is (sender_data[i], receiver_data[i]); its record is looked up in the sender
    bank's store at the sender row and in the receiver bank's store at the receiver row, and
    blinded with a fresh scalar under the tessara party's public key. As many records as the
    shorter of the two rows tables."""

def randomize(ciphertexts: bytes) -> bytes:
    """Re-randomises query records: every 128-byte record is multiplied by a fresh scalar of its own.

    Same length and order; the result still decides the same flags. The tessara party calls it
    on its query blob to get copies whose bytes cannot be linked to the blob or to one another,
    typically two copies that combine then adds."""

def combine(
    sender_ciphertexts: bytes, receiver_ciphertexts: bytes
) -> Tuple[bytes, bytes, bytes, bytes]:
    """Adds two blobs of query records record by record; returns (alpha, beta, gamma, delta).

    Both arguments are blobs of query records for the same transactions in the same order,
    typically two randomized copies of one query blob (not the two banks' data, despite the
    parameter names). Record i of the result is the sum of the two records i, so it decides
    the same flag. Each of the four results holds one 32-byte point per record: alpha goes to
    the sender bank, beta to the receiver bank, gamma and delta stay with the tessara party."""

def decrypt(points: bytes, bank_secret_key: bytes) -> bytes:
    """A bank's decryption shares: every 32-byte point times the bank's secret key.

    The sender bank calls it on alpha with its secret key, the receiver bank on beta with its
    own, and each sends the shares (32 bytes per point, same order) back to the tessara party."""

def finish(
    sender_points: bytes,
    receiver_points: bytes,
    gamma_points: bytes,
    delta_points: bytes,
    tessara_secret_key: bytes,
) -> List[bool]:
    """The flags: one bool per transaction, True when its sender row is in the sender bank's
    table AND its receiver row in the receiver bank's table.

    Takes the two banks' shares, gamma and delta from combine, and the tessara party's secret
    key; a record's flag is True when the two shares plus the key times gamma equal delta. There
    is one flag per transaction, not one per side: a False does not tell which row was missing."""
