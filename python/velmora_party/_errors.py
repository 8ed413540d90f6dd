"""The toolkit's exceptions: ordinary ``Exception`` subclasses under one base class, each also
the built-in it matches (a ``KindError`` is a ``TypeError``, a ``FormatError``, ``RowError``
or ``MismatchError`` a ``ValueError``), so that a caller's ``except ValueError`` does what it
says.

Each carries a one-line message that names the problem and the file or argument it was
found in, never a key. They pickle and unpickle with their message (and extra fields), so
they cross Dask, multiprocessing and web frameworks like any ``ValueError``.
"""

from __future__ import annotations

import errno
from typing import Any, Optional, Tuple


class VelmoraError(Exception):
    """Base class of every error the toolkit raises on purpose."""

    def __init__(self, message: str) -> None:
        super().__init__(message)

    @property
    def message(self) -> str:
        """The one-line message."""
        return str(self.args[0])

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), tuple(self.args))


class FormatError(VelmoraError, ValueError):
    """A file is not a toolkit file, has an unknown format version, or is truncated or
    altered (its checksum does not match)."""


class KindError(VelmoraError, TypeError):
    """A file or object of the wrong kind: a secret key where a public key goes, gamma where
    delta goes, a store where a component goes, and so on."""


class MismatchError(VelmoraError, ValueError):
    """Things that must belong together do not: a component decrypted with another bank's
    key, shares of another batch, unequal counts, a stale store."""


class WrongSharesError(MismatchError):
    """A canary record of the batch failed in finish: one bank's shares are wrong (forged,
    of another batch, or made with another key). No flag is reported."""


class RowError(VelmoraError, ValueError):
    """Rows that cannot give keys: a missing column, a column that is not text, a missing
    cell (null or empty), two rows with the same key."""


class DuplicateRowsError(RowError):
    """Two rows give the same key; ``first`` and ``second`` are their 0-based positions."""

    def __init__(self, message: str, first: Optional[int] = None,
                 second: Optional[int] = None) -> None:
        Exception.__init__(self, message, first, second)
        self.first = first
        self.second = second

    @property
    def message(self) -> str:
        """The one-line message."""
        return str(self.args[0])

    def __str__(self) -> str:
        return str(self.args[0])


class KeyFileError(VelmoraError):
    """A secret key file that others can read, or a key file that cannot be used."""


class CorruptInputError(VelmoraError, ValueError):
    """The native code refused bytes: a blob whose records are not curve points, a key that
    is not a point, a store too short to read."""


class OutputError(VelmoraError, OSError):
    """An output that is not written: it exists (and replacing it was not asked for), it is
    a secret key file or a directory (never replaced), it is being written by another run,
    or the file system has no room for it."""

    def __init__(self, message: str, code: int = errno.EEXIST) -> None:
        VelmoraError.__init__(self, message)
        self.errno = code

    def __str__(self) -> str:
        return str(self.args[0])
