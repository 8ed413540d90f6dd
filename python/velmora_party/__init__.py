"""velmora_party: the parties' toolkit over the velmora core.

Typed keys (:class:`PublicKey`, :class:`SecretKey`), framed blobs (:class:`Store`,
:class:`Component`, :class:`Shares`) in a file format with a checked header, and each
party's operations on them. The native calls release the interpreter lock, read bytes-like
inputs in place, report progress through an optional ``progress(done, total)`` callback and
end with KeyboardInterrupt within a fraction of a second on Ctrl-C. Every error is a
:class:`VelmoraError`; what is accepted but looks like a mistake is a :class:`VelmoraWarning`.

The module ``velmora`` and its seven functions are a separate surface and unchanged.

The names below are imported when first used, so that importing the package (as the
``velmora`` command does first) is quick and pulls in neither pyarrow nor the extension.
"""

from importlib import import_module as _import_module
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._batch import DEFAULT_CANARIES, Batch, finish, query, query_file
    from ._errors import (CorruptInputError, DuplicateRowsError, FormatError, KeyFileError,
                          KindError, MismatchError, OutputError, RowError, VelmoraError,
                          WrongSharesError)
    from ._format import Header, KeyRule, Kind, Role, StoreForm
    from ._objects import (Canaries, Component, Framed, PublicKey, SecretKey, Shares, Store,
                           load, load_as, load_public_key, load_secret_key)
    from ._parties import build_store, decrypt, keygen, row_keys
    from ._warnings import VelmoraWarning

    __version__: str

_HOMES = {
    "._batch": ["DEFAULT_CANARIES", "Batch", "finish", "query", "query_file"],
    "._errors": ["CorruptInputError", "DuplicateRowsError", "FormatError", "KeyFileError",
                 "KindError", "MismatchError", "OutputError", "RowError", "VelmoraError",
                 "WrongSharesError"],
    "._format": ["Header", "KeyRule", "Kind", "Role", "StoreForm"],
    "._objects": ["Canaries", "Component", "Framed", "PublicKey", "SecretKey", "Shares", "Store",
                  "load", "load_as", "load_public_key", "load_secret_key"],
    "._parties": ["build_store", "decrypt", "keygen", "row_keys"],
    "._warnings": ["VelmoraWarning"],
}
_HOME_OF = {name: module for module, names in _HOMES.items() for name in names}


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib import metadata

        try:
            value: Any = metadata.version("velmora")
        except metadata.PackageNotFoundError:  # a source tree that was never installed
            value = "0+unknown"
    elif name in _HOME_OF:
        value = getattr(_import_module(_HOME_OF[name], __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> "list[str]":
    return sorted(set(globals()) | set(__all__) | {"__version__"})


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
