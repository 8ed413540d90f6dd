"""What a store's header says about the store: when it was built and until when it is
valid, how many key columns it was built from and their names and widths.

A store made before these facts were recorded has zeros there (unknown).
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Optional, Tuple, Union

from ._errors import RowError
from ._format import NAMED_COLUMNS, WIDTH_COLUMNS, column_digest, columns_digest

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
