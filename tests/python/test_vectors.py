"""The known-answer files of tests/vectors recomputed with the curve model: the RFC 8032 keys
and signatures, the RFC 7748 X25519 values (single, iterated, Diffie-Hellman) and the table of
low-order encodings must be what the model gives."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "vectors"))

import check_vectors  # noqa: E402


def test_known_answer_files_agree_with_the_model():
    assert check_vectors.disagreements() == []
