"""What a store's header says about the store, checked where the store is used: when it was
built and until when it is valid, how many key columns it was built from and their names;
and whether the tessara party's public key file is its own.

A store made before these facts were recorded has zeros there (unknown): it is still
accepted, with a warning wherever a check cannot be made.
"""

from __future__ import annotations

import math
import os
import re
import stat
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ._errors import MismatchError, RowError
from ._format import (HEADER_BYTES, NAMED_COLUMNS, WIDTH_COLUMNS, Header, Kind, column_digest,
                      columns_digest)
from ._objects import PublicKey, Store
from ._warnings import warn

Duration = Union[timedelta, str]
Moment = Union[datetime, str]
_UNITS = {"w": 7 * 86400, "d": 86400, "h": 3600, "m": 60, "s": 1}
_PART = re.compile(r"(\d+)([wdhms])")


def parse_duration(text: str) -> timedelta:
    """A positive duration written as numbers with units: ``7d``, ``36h``, ``1d12h``, ``90m``,
    ``2w`` (w weeks, d days, h hours, m minutes, s seconds)."""
    compact = text.replace(" ", "").lower()
    parts = _PART.findall(compact)
    if not compact or "".join(n + u for n, u in parts) != compact:
        raise ValueError(f"a duration such as 7d, 36h, 1d12h or 90m, not {text!r}")
    seconds = sum(int(n) * _UNITS[u] for n, u in parts)
    if seconds <= 0:
        raise ValueError(f"a duration longer than zero, not {text!r}")
    return timedelta(seconds=seconds)


def as_duration(value: Duration) -> timedelta:
    """A timedelta, or a duration's text (parse_duration)."""
    if isinstance(value, str):
        return parse_duration(value)
    if not isinstance(value, timedelta):
        raise TypeError(f"a duration is a timedelta or a text such as '7d', not "
                        f"{type(value).__name__}")
    if value.total_seconds() <= 0:
        raise ValueError("a duration longer than zero")
    return value


def parse_time(text: str) -> datetime:
    """A moment in ISO 8601 (``2025-06-30``, ``2025-06-30T18:00``, ``...+02:00``); without an
    offset it is UTC, and a date alone is the start of that day."""
    try:
        moment = datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        raise ValueError(f"a date or time such as 2025-06-30 or 2025-06-30T18:00Z, not "
                         f"{text!r}") from None
    return moment if moment.tzinfo else moment.replace(tzinfo=timezone.utc)


def as_moment(value: Moment) -> datetime:
    """A datetime (naive: UTC), or a moment's text (parse_time)."""
    if isinstance(value, str):
        return parse_time(value)
    if not isinstance(value, datetime):
        raise TypeError(f"a moment is a datetime or a text such as '2025-06-30', not "
                        f"{type(value).__name__}")
    return value if value.tzinfo else value.replace(tzinfo=timezone.utc)


def duration_text(seconds: float) -> str:
    """A duration for messages: its largest unit and the next one (``3d 4h``, ``2d``,
    ``25m``, ``40s``)."""
    left = max(0, int(seconds))
    units = [(u, size) for u, size in _UNITS.items() if u != "w"]
    top = next(i for i, (_, size) in enumerate(units) if left >= size or size == 1)
    (unit, size), parts = units[top], []
    parts.append(f"{left // size}{unit}")
    if top + 1 < len(units):
        next_unit, next_size = units[top + 1]
        if left % size >= next_size:
            parts.append(f"{left % size // next_size}{next_unit}")
    return " ".join(parts)


def time_text(seconds: int) -> str:
    """A moment for messages, in UTC to the minute."""
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def store_times(now: float, valid_for: Optional[Duration] = None,
                valid_until: Optional[Moment] = None) -> Tuple[int, int]:
    """A new store's build time and end of validity (0: none), as the header records them."""
    built = int(now)
    if valid_for is not None and valid_until is not None:
        raise ValueError("give the store's validity as a duration or as an end, not both")
    if valid_for is not None:
        return built, built + math.ceil(as_duration(valid_for).total_seconds())
    if valid_until is not None:
        until = math.ceil(as_moment(valid_until).timestamp())
        if until <= now:
            raise ValueError(f"the store's validity would end at {time_text(until)}, which "
                             "is past")
        return built, until
    return built, 0


def check_store_time(store: Store, side: str, max_age: Optional[Duration],
                     now: float) -> None:
    """MismatchError for a store past its validity, or built longer than max_age ago."""
    h = store.header
    what = f"the {side} store {h.id.hex()[:16]}"
    ask = f"ask the {side} bank for its current store"
    if h.valid_until and now >= h.valid_until:
        built = f", built {time_text(h.built)}" if h.built else ""
        raise MismatchError(f"{what} expired at {time_text(h.valid_until)}{built}: {ask}")
    if max_age is None:
        return
    limit = as_duration(max_age).total_seconds()
    if not h.built:
        warn(f"the {side} store was made before stores recorded when they were built: its "
             f"age cannot be checked against the maximum of {duration_text(limit)}")
        return
    if now - h.built > limit:
        raise MismatchError(f"{what} was built {duration_text(now - h.built)} ago "
                            f"({time_text(h.built)}), more than the maximum store age of "
                            f"{duration_text(limit)}: {ask}")


def check_not_empty(rows: int, what: str, allow_empty: bool, outcome: str) -> None:
    """RowError for a table (or store) of no rows, unless that is asked for; `what` says
    what is empty ("no rows were read from accounts.csv")."""
    if rows == 0 and not allow_empty:
        raise RowError(f"{what}: {outcome}; pass --allow-empty (allow_empty=True) if that is "
                       "meant")


@dataclass(frozen=True)
class KeyColumns:
    """What a store's header records about the columns its keys were made from: their
    number, their names (None for rows that have none, a list of lists of str) and the
    typical width of each of the first ones (0: none)."""

    count: int
    names: Optional[Tuple[str, ...]] = None
    widths: bytes = bytes(WIDTH_COLUMNS)

    def header_fields(self) -> Dict[str, Any]:
        """The store header's fields of these columns."""
        if not 1 <= self.count <= 255:
            raise RowError(f"a store's keys are made from 1 to 255 columns, not {self.count}")
        fields: Dict[str, Any] = dict(key_columns=self.count, widths=bytes(self.widths))
        if self.names is not None:
            digests = b"".join(column_digest(n) for n in self.names[:NAMED_COLUMNS])
            fields.update(column_digests=digests.ljust(4 * NAMED_COLUMNS, b"\0"),
                          columns_digest=columns_digest(self.names))
        return fields


def split_columns(columns: Sequence[str]) -> Tuple[List[str], List[str]]:
    """The transaction columns and the store columns they are: ``mine=theirs`` says which
    store column a transaction column is, a plain name is the store column of that name."""
    if isinstance(columns, str):
        raise TypeError("name the columns as a list of names, not one string")
    mine, theirs = [], []
    for item in columns:
        left, sep, right = str(item).partition("=")
        left, right = left.strip(), right.strip()
        if not left or (sep and not right):
            raise RowError(f"{item!r} is not a column: write NAME, or YOURS=THEIRS to say "
                           "which store column your column is")
        mine.append(left)
        theirs.append(right if sep else left)
    return mine, theirs


def check_key_columns(store: Store, theirs: Optional[Sequence[str]], count: int, side: str,
                      other: Optional[Store] = None, given: Sequence[str] = ()) -> None:
    """MismatchError unless the store's key columns are `count` columns named `theirs`, in
    order (names are checked only where both the store and the caller have them). `given`
    is how the caller wrote the columns, for the message; `other` is the other side's store,
    so that swapped sides are named as such."""
    h = store.header
    if h.key_columns == 0:
        warn(f"the {side} store was made before stores recorded their key columns: the "
             f"number and names of the {side} columns cannot be checked")
        return
    named = theirs is not None and any(h.columns_digest)
    if count == h.key_columns and (not named or columns_digest(theirs or []) == h.columns_digest):
        return
    listed = ", ".join(given)
    other_side = "receiver" if side == "sender" else "sender"
    if (named and other is not None and other.header.key_columns == count
            and columns_digest(theirs or []) == other.header.columns_digest):
        raise MismatchError(f"the {side} columns ({listed}) are the {other_side} store's key "
                            f"columns, not the {side} store's: the sender and receiver "
                            "columns are swapped")
    built = f"the {side} store was built from {_described(h, theirs)}"
    if count != h.key_columns:
        hint = (f" (the {other_side} store has {count}: are the sides swapped?)"
                if other is not None and other.header.key_columns == count else "")
        what = (f"{_plural(count, side + ' column')} {'is' if count == 1 else 'are'} named "
                f"({listed})" if given else f"the {side} rows have {_plural(count, 'cell')}")
        raise MismatchError(f"{built}, but {what}{hint}: name one for each of its columns, "
                            "in its order")
    assert theirs is not None
    digests = [h.column_digests[4 * i:4 * i + 4] for i in range(min(count, NAMED_COLUMNS))]
    mine = [column_digest(n) for n in theirs]
    if count <= NAMED_COLUMNS and sorted(mine) == sorted(digests):
        raise MismatchError(f"{built}, but the {side} columns ({listed}) name them in another "
                            "order: name them in the store's order")
    problems = []
    for j, (name, digest) in enumerate(zip(theirs, mine)):
        if j < len(digests) and digest == digests[j]:
            continue
        if digest in digests:
            problems.append(f"{name!r} is its column {digests.index(digest) + 1}, not {j + 1}")
        elif count <= NAMED_COLUMNS:
            problems.append(f"{name!r} is not one of its names")
        else:
            problems.append(f"{name!r} is not among its first {NAMED_COLUMNS} names")
    if not problems:  # beyond the columns named one by one
        problems.append(f"its columns after the first {NAMED_COLUMNS} have other names")
    raise MismatchError(f"{built}; of the {side} columns ({listed}), {'; '.join(problems)}: "
                        "name them in its order, each as the store's bank named it or mapped "
                        "to that name (yours=theirs)")


def _plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def _described(h: Header, theirs: Optional[Sequence[str]]) -> str:
    """"2 key columns named bank_code, iban (digest ...)". The header holds digests, not
    names: a name is known here when one of theirs matches, and ? stands for the others."""
    text = _plural(h.key_columns, "key column")
    if not any(h.columns_digest):
        return text + " (unnamed)"
    known = {column_digest(n): n for n in theirs or []}
    names = [known.get(h.column_digests[4 * i:4 * i + 4], "?")
             for i in range(min(h.key_columns, NAMED_COLUMNS))]
    if all(n == "?" for n in names):
        return f"{text} (names digest {h.columns_digest.hex()}, none of them yours)"
    more = ", ..." if h.key_columns > NAMED_COLUMNS else ""
    unknown = ", ? not among yours" if "?" in names else ""
    return (f"{text} named {', '.join(names)}{more} (digest {h.columns_digest.hex()}"
            f"{unknown})")


def check_tessara_pair(path: str, key: PublicKey) -> None:
    """MismatchError when the tessara key file NAME.pub has a secret key file NAME.key
    beside it, as keygen writes them, of another key pair: the public key named is not the
    tessara party's own. Only the secret key file's header is read (its fingerprint), never
    the secret; no readable NAME.key beside it, no check."""
    base, suffix = os.path.splitext(path)
    if suffix != ".pub":
        return
    beside = base + ".key"
    try:
        fd = os.open(beside, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        data = os.read(fd, HEADER_BYTES)
    except OSError:
        return
    finally:
        os.close(fd)
    try:
        header = Header.unpack(data, beside)
    except ValueError:
        return
    if header.kind == Kind.SECRET_KEY and header.owner != key.fingerprint_bytes:
        raise MismatchError(f"{path} is the public key {key.fingerprint}, but {beside} beside "
                            f"it is the secret key of {header.owner.hex()}: name the tessara "
                            "party's own public key, the .pub that keygen wrote with its .key")
