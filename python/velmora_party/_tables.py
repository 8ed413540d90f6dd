"""Reading CSV and Parquet files with pyarrow: the named columns as text, whole or in
batches of bounded size."""

from __future__ import annotations

import os
from typing import Iterator, Optional, Sequence

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from ._errors import RowError
from ._format import PathLike

PARQUET_SUFFIXES = (".parquet", ".pq", ".parq")


def is_parquet(path: PathLike) -> bool:
    """Parquet by its suffix; anything else is read as CSV."""
    return os.fspath(path).lower().endswith(PARQUET_SUFFIXES)


def _csv_options(columns: Sequence[str]) -> pacsv.ConvertOptions:
    # Every named column is read as text, and an empty cell stays an empty string (never
    # null, never a number), so that "0012" keeps its zeros and an empty cell is reported.
    return pacsv.ConvertOptions(include_columns=list(columns),
                                column_types={c: pa.string() for c in columns},
                                strings_can_be_null=False, quoted_strings_can_be_null=False)


def _check_columns(path: PathLike, available: Sequence[str], columns: Sequence[str]) -> None:
    for name in columns:
        if name not in available:
            raise RowError(f"{os.fspath(path)} has no column {name!r} (its columns: "
                           f"{', '.join(available)})")


def _csv_header(path: PathLike) -> Sequence[str]:
    reader = pacsv.open_csv(os.fspath(path), read_options=pacsv.ReadOptions(block_size=1 << 16),
                            convert_options=pacsv.ConvertOptions(column_types={}))
    names: Sequence[str] = reader.schema.names
    return names


def read_columns(path: PathLike, columns: Sequence[str]) -> pa.Table:
    """The named columns of the whole file."""
    name = os.fspath(path)
    wanted = list(dict.fromkeys(columns))
    if is_parquet(name):
        _check_columns(name, pq.read_schema(name).names, wanted)
        return pq.read_table(name, columns=wanted)
    _check_columns(name, _csv_header(name), wanted)
    return pacsv.read_csv(name, convert_options=_csv_options(wanted))


def row_count(path: PathLike) -> Optional[int]:
    """The number of rows when the file says so up front (Parquet), else None."""
    if is_parquet(path):
        return int(pq.ParquetFile(os.fspath(path)).metadata.num_rows)
    return None


def iter_columns(path: PathLike, columns: Sequence[str], rows: int) -> Iterator[pa.Table]:
    """The named columns in consecutive tables of at most about `rows` rows each."""
    name = os.fspath(path)
    wanted = list(dict.fromkeys(columns))
    if is_parquet(name):
        parquet = pq.ParquetFile(name)
        _check_columns(name, parquet.schema_arrow.names, wanted)
        for batch in parquet.iter_batches(batch_size=rows, columns=wanted):
            yield pa.Table.from_batches([batch])
        return
    _check_columns(name, _csv_header(name), wanted)
    # About 64 bytes per row of CSV: blocks of that many bytes give batches near `rows`.
    reader = pacsv.open_csv(name, read_options=pacsv.ReadOptions(block_size=max(1 << 16, 64 * rows)),
                            convert_options=_csv_options(wanted))
    for batch in reader:
        for start in range(0, batch.num_rows, rows):
            yield pa.Table.from_batches([batch.slice(start, rows)])
