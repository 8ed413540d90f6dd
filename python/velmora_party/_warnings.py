"""Warnings about key cells that are accepted but look like an export gone wrong: cells that
are spreadsheet formulas (``="00420017"``), and digits shorter than their column's usual
width (a spreadsheet that read account numbers as numbers dropped their leading zeros).
Either gives rows that match nothing, with no error.

The row reader hands every key column it has normalised to ``observe``; a ``ValueCheck``
made active around the reading counts what it sees (a whole file, or chunk after chunk)
and ``report`` then warns once per column, with a count and never a value. At build-store
the check also measures each column's typical width, which the store's header records; at
query the check compares the transactions' cells with the store's widths.

Warnings are ``VelmoraWarning``s (a ``UserWarning``) through Python's ``warnings``; the
``velmora`` command shows each as one line, ``velmora: warning: ...``.
"""

from __future__ import annotations

import sys
import warnings
from collections import Counter
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Iterator, List, Optional, Sequence, TextIO

import pyarrow.compute as pc

from ._format import WIDTH_COLUMNS


class VelmoraWarning(UserWarning):
    """Something the toolkit accepts but that is likely a mistake: key cells that look
    like formulas or lost their leading zeros, a store too old to say what it was built
    from."""


def warn(message: str) -> None:
    """Issues a VelmoraWarning (one line, no value of a cell, no key)."""
    warnings.warn(message, VelmoraWarning, stacklevel=2)


def show_warning(message: Any, category: Any, filename: str, lineno: int,
                 file: Optional[TextIO] = None, line: Optional[str] = None) -> None:
    """warnings.showwarning for the command: a VelmoraWarning is one line on stderr."""
    if isinstance(category, type) and issubclass(category, VelmoraWarning):
        print(f"velmora: warning: {message}", file=file or sys.stderr)
    else:
        _show_default(message, category, filename, lineno, file, line)


def to_stderr() -> None:
    """The command's way: each VelmoraWarning once, as one line on stderr, whatever filters
    the environment set (PYTHONWARNINGS)."""
    warnings.showwarning = show_warning
    warnings.simplefilter("default", VelmoraWarning)


_show_default = warnings.showwarning
_ACTIVE: "ContextVar[Optional[ValueCheck]]" = ContextVar("velmora_value_check", default=None)


def observe(columns: Sequence[str], arrays: Sequence[Any]) -> None:
    """Called by the row reader with the key columns as it normalised and trimmed them (one
    string array per name); counts them into the active check, if any."""
    check = _ACTIVE.get()
    if check is not None:
        check.add(columns, arrays)


class ValueCheck:
    """Counts, per key column, the cells that look like formulas and the lengths of the cells
    made of digits alone (ASCII), over everything the row reader reads while it is active.

    widths: the store's typical widths (at query); None to measure them (at build-store).
    store: how messages name the store whose widths they are ("the sender store")."""

    def __init__(self, source: str, widths: Optional[bytes] = None, store: str = "",
                 store_columns: Optional[Sequence[str]] = None) -> None:
        self.source = source
        self._given = widths
        self._store = store
        self._store_columns = list(store_columns) if store_columns else None
        self._names: List[str] = []
        self._cells = 0
        self._formulas: List[int] = []
        self._digits: List[Counter[int]] = []

    @contextmanager
    def active(self) -> Iterator["ValueCheck"]:
        """The row reading inside the block is counted here."""
        token = _ACTIVE.set(self)
        try:
            yield self
        finally:
            _ACTIVE.reset(token)

    def add(self, columns: Sequence[str], arrays: Sequence[Any]) -> None:
        """Counts one table's (or chunk's) key columns."""
        if not self._names:
            self._names = list(columns)
            self._formulas = [0] * len(columns)
            self._digits = [Counter() for _ in columns]
        self._cells += len(arrays[0]) if arrays else 0
        for i, array in enumerate(arrays):
            self._formulas[i] += int(pc.sum(pc.starts_with(array, "=")).as_py() or 0)
            digits = pc.filter(pc.utf8_length(array), pc.ascii_is_decimal(array))
            self._digits[i].update(_counts(digits))

    def widths(self) -> bytes:
        """The typical width of each of the first columns, for a column of digits: the most
        common length of its cells of digits alone when at least half of all its cells are
        digits of that length (and it is below 256), else 0 (a column of text loses no
        leading zeros)."""
        if self._given is not None:
            return self._given
        out = bytearray(WIDTH_COLUMNS)
        for i, lengths in enumerate(self._digits[:WIDTH_COLUMNS]):
            if lengths:
                width, count = lengths.most_common(1)[0]
                if 2 * count >= self._cells and width < 256:
                    out[i] = width
        return bytes(out)

    def report(self) -> None:
        """Warns once per column about what it counted."""
        widths = self.widths()
        for i, name in enumerate(self._names):
            where = f"of column {name!r} of {self.source}"
            if self._formulas[i]:
                formulas = _cells(self._formulas[i], where, "looks like a spreadsheet formula",
                                  "look like spreadsheet formulas")
                warn(f'{formulas} (="..."); export the values, not formulas')
            width = widths[i] if i < len(widths) else 0
            short = sum(n for length, n in self._digits[i].items() if length < width)
            if short:
                if self._given is None:
                    usual = f"its usual {width} characters"
                else:
                    theirs = (repr(self._store_columns[i]) if self._store_columns
                              else str(i + 1))
                    usual = f"the {width} characters of {self._store}'s column {theirs}"
                warn(f"{_cells(short, where, 'holds', 'hold')} only digits, fewer than "
                     f"{usual}: leading zeros lost (a spreadsheet read them as numbers)? "
                     "export the column as text")


def _cells(count: int, where: str, one: str, more: str) -> str:
    return f"1 cell {where} {one}" if count == 1 else f"{count} cells {where} {more}"


def _counts(values: Any) -> "dict[int, int]":
    if not len(values):
        return {}
    counted = pc.value_counts(values)
    return dict(zip(counted.field("values").to_pylist(), counted.field("counts").to_pylist()))
