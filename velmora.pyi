"""A Python module for the cryptographic operations necessary to do feature extraction (element matching in two datasets)."""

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

# Every parameter may be passed by position or by keyword. A failed check inside an
# operation raises the module's panic exception, a direct subclass of BaseException.

def key_gen() -> Tuple[bytes, bytes]:
    """Generates a key pair for this party, returning a tuple with (public_key: bytes, secret_key: bytes)."""

def build_okvs(public_key: bytes, strings_in_each_row: Sequence[Sequence[str]]) -> bytes:
    """Builds an OKVS for one party. Takes the public key of this party and the data from the database, which is a list of rows. Each row is a list of the relevant columns as a String."""

def initiate_queries(
    sender_data: Sequence[Sequence[str]],
    receiver_data: Sequence[Sequence[str]],
    sender_okvs: bytes,
    receiver_okvs: bytes,
    tessara_pk: bytes,
) -> bytes:
    """One 128-byte query record per transaction (sender row i, receiver row i), looked up
    in the two banks' stores and blinded under the tessara party's public key."""

def randomize(ciphertexts: bytes) -> bytes:
    """Multiplies every 128-byte query record by a fresh scalar of its own."""

def combine(
    sender_ciphertexts: bytes, receiver_ciphertexts: bytes
) -> Tuple[bytes, bytes, bytes, bytes]:
    """Adds two blobs of query records record by record; returns the alpha, beta, gamma and
    delta component blobs of 32-byte points."""

def decrypt(points: bytes, bank_secret_key: bytes) -> bytes:
    """Multiplies every 32-byte point by the bank's secret key: one decryption share per point."""

def finish(
    sender_points: bytes,
    receiver_points: bytes,
    gamma_points: bytes,
    delta_points: bytes,
    tessara_secret_key: bytes,
) -> List[bool]:
    """One flag per record: True when the two shares plus the tessara key times gamma equal
    delta, that is when both of the transaction's rows were in their banks' data."""
