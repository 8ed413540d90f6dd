"""velmora_party: the parties' toolkit over the velmora core.

Typed keys (:class:`PublicKey`, :class:`SecretKey`), framed blobs (:class:`Store`,
:class:`Component`, :class:`Shares`) in a file format with a checked header, and each
party's operations on them. The native calls release the interpreter lock, read bytes-like
inputs in place, report progress through an optional ``progress(done, total)`` callback and
end with KeyboardInterrupt within a fraction of a second on Ctrl-C. Every error is a
:class:`VelmoraError`; what is accepted but looks like a mistake is a :class:`VelmoraWarning`.

The module ``velmora`` and its seven functions are a separate surface and unchanged.
"""

from importlib import metadata as _metadata

from ._batch import DEFAULT_CANARIES, Batch, finish, query, query_file
from ._errors import (CorruptInputError, DuplicateRowsError, FormatError, KeyFileError,
                      KindError, MismatchError, OutputError, RowError, VelmoraError,
                      WrongSharesError)
from ._format import Header, KeyRule, Kind, Role, StoreForm
from ._objects import (Canaries, Component, Framed, PublicKey, SecretKey, Shares, Store, load,
                       load_as, load_public_key, load_secret_key)
from ._parties import build_store, decrypt, keygen, row_keys
from ._warnings import VelmoraWarning

try:
    __version__ = _metadata.version("velmora")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "VelmoraError", "FormatError", "KindError", "MismatchError", "RowError",
    "DuplicateRowsError", "KeyFileError", "CorruptInputError", "WrongSharesError",
    "VelmoraWarning",
    "OutputError",
    "Header", "KeyRule", "Kind", "Role", "StoreForm",
    "PublicKey", "SecretKey", "Framed", "Store", "Component", "Shares", "Canaries", "Batch",
    "load", "load_as", "load_public_key", "load_secret_key",
    "keygen", "build_store", "query", "query_file", "decrypt", "finish", "row_keys",
    "DEFAULT_CANARIES",
]
