"""Rows to native keys: text columns of a pyarrow table, normalised and checked with
pyarrow.compute, handed to the native side as their Arrow buffers (no Python object per
cell)."""

from __future__ import annotations

from typing import Any, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from . import _native, _warnings
from ._errors import RowError
from ._format import KeyRule, Progress

# Row numbers in messages count data rows from 1; `first_row` shifts them for chunks.


def _first_true(mask: Any) -> int:
    """Index of the first true value of a boolean array (which has one)."""
    return int(pc.index(mask, True).as_py())


def text_column(table: pa.Table, name: str, source: str, first_row: int = 1) -> pa.Array:
    """Column `name` as one string array, NFC-normalised and trimmed; RowError for a missing
    column, a column that is not text, or a missing cell (null, or empty after trimming)."""
    if name not in table.column_names:
        raise RowError(f"{source} has no column {name!r} (its columns: "
                       f"{', '.join(table.column_names)})")
    column = table.column(name)
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
        raise RowError(f"column {name!r} of {source} holds {column.type}, not text: account "
                       "numbers must be stored as text (a number loses leading zeros)")
    array = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if array.null_count:
        row = _first_true(pc.is_null(array))
        raise RowError(f"row {first_row + row}, column {name!r} of {source} is missing "
                       "(null or NaN)")
    array = pc.utf8_trim_whitespace(pc.utf8_normalize(array, "NFC"))
    if len(array) and pc.any(pc.equal(pc.utf8_length(array), 0)).as_py():
        row = _first_true(pc.equal(pc.utf8_length(array), 0))
        raise RowError(f"row {first_row + row}, column {name!r} of {source} is empty")
    return array


def _buffers(array: pa.Array) -> "tuple[Any, int, Any]":
    width = 8 if pa.types.is_large_string(array.type) else 4
    _, offsets, data = array.buffers()
    offsets = offsets.slice(array.offset * width, (len(array) + 1) * width)
    return offsets, width, (data if data is not None else b"")


def table_keys(table: pa.Table, columns: Sequence[str], rule: KeyRule, source: str,
               first_row: int = 1, progress: Progress = None) -> Any:
    """The native keys of the table's rows from the named columns under the rule."""
    if not columns:
        raise RowError("no columns were named for the row keys")
    arrays = [text_column(table, name, source, first_row) for name in columns]
    _warnings.observe(columns, arrays)
    parts = [_buffers(a) for a in arrays]
    return _native.make_keys(parts, table.num_rows, int(rule), progress)


def rows_table(rows: Sequence[Sequence[str]]) -> "tuple[pa.Table, list[str]]":
    """A table of columns c0, c1, ... from a list of rows of str (all of one length)."""
    width = len(rows[0]) if len(rows) else 1
    names = [f"cell {i + 1}" for i in range(width)]
    for r, row in enumerate(rows):
        if isinstance(row, str) or len(row) != width:
            raise RowError(f"row {r + 1} has {1 if isinstance(row, str) else len(row)} cells, "
                           f"but the first row has {width}")
    for r, row in enumerate(rows):
        for c, cell in enumerate(row):
            if not isinstance(cell, str):
                raise RowError(f"row {r + 1}, column {names[c]!r} is "
                               f"{'missing' if cell is None else type(cell).__name__}, "
                               "not text")
    data = {name: pa.array([row[i] for row in rows], type=pa.string())
            for i, name in enumerate(names)}
    return pa.table(data), names
