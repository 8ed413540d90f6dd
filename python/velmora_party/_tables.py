"""Reading the parties' rows files with pyarrow: CSV or Parquet, told apart by their first
bytes, the named columns as text, whole or in blocks of bounded size.

Every problem with a file is a RowError that names the file, the row (data rows counted
from 1, as every message counts them) and the column where known. No message shows a
cell: pyarrow's own messages quote the row they stopped at, so they are never passed on.
"""

from __future__ import annotations

import codecs
import os
import zipfile
from typing import Any, Iterator, List, Optional, Sequence

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from ._errors import RowError
from ._format import PathLike, Progress

# CSV is read in blocks of this many bytes: the longest row a file may hold. pyarrow's
# streaming reader reads up to 32 blocks ahead of its batches, so this also bounds what a
# query holds of its file (about 32 MiB, whatever the file's size).
CSV_BLOCK_BYTES = 1 << 20
_HEAD_BYTES = 1 << 16

_COMPRESSED = ((b"\x1f\x8b", "gzip"), (b"BZh", "bz2"), (b"\x28\xb5\x2f\xfd", "zstd"))


def _compression(name: str) -> Optional[str]:
    with open(name, "rb") as f:
        magic = f.read(4)
    return next((codec for prefix, codec in _COMPRESSED if magic.startswith(prefix)), None)


def _stream(name: str, compression: Optional[str]) -> Any:
    return pa.input_stream(name, compression=compression)


def _spreadsheet(name: str, head: bytes) -> Optional[str]:
    """What a file that is not a table of text is, in words, or None."""
    if head.startswith(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"):
        return "an Excel workbook (.xls)"
    if not head.startswith(b"PK\x03\x04"):
        return None
    try:
        with zipfile.ZipFile(name) as archive:
            names = set(archive.namelist())
            kind = archive.read("mimetype")[:80] if "mimetype" in names else b""
    except (zipfile.BadZipFile, OSError, KeyError):
        return "a ZIP archive"
    if "xl/workbook.xml" in names:
        return "an Excel workbook"
    if b"opendocument.spreadsheet" in kind:
        return "an OpenDocument spreadsheet"
    return "a ZIP archive"


def _utf16(head: bytes) -> Optional[str]:
    """The encoding a file with NUL bytes or a byte order mark is in, or None."""
    for bom, encoding in ((b"\xff\xfe\x00\x00", "utf-32"), (b"\x00\x00\xfe\xff", "utf-32"),
                          (b"\xff\xfe", "utf-16"), (b"\xfe\xff", "utf-16")):
        if head.startswith(bom):
            return encoding
    if b"\x00" not in head:
        return None
    even, odd = head[0::2].count(0), head[1::2].count(0)
    if odd > len(head) // 4 and not even:
        return "utf-16-le"
    if even > len(head) // 4 and not odd:
        return "utf-16-be"
    return "binary"


def _plain_encoding(encoding: Optional[str]) -> Optional[str]:
    """The encoding to decode from, None for UTF-8 (which pyarrow reads as it is)."""
    if encoding is None:
        return None
    try:
        name = codecs.lookup(encoding).name
    except LookupError:
        raise RowError(f"unknown encoding {encoding!r} (Python's names: cp1252, latin-1, "
                       "utf-16, ...)") from None
    return None if name in ("utf-8", "utf-8-sig") else encoding


def _guess_delimiter(header: str) -> str:
    # Spreadsheets in much of Europe separate by ';' (the decimal comma takes ','), and
    # some exports by tabs; a header line that holds one of them and no comma says which.
    if "," in header:
        return ","
    counts = {d: header.count(d) for d in (";", "\t")}
    best = max(counts, key=lambda d: counts[d])
    return best if counts[best] else ","


class _BadRow:
    """pyarrow's invalid_row_handler: notes the first row whose number of fields differs
    from the header's (never its text) and stops the reading there."""

    def __init__(self, delimiter: str) -> None:
        self.delimiter = delimiter
        self.found = False
        self.number: Optional[int] = None
        self.fields = (0, 0)
        self.other: Optional[str] = None

    def __call__(self, row: Any) -> str:
        if not self.found:
            self.found = True
            self.number = row.number if row.number is not None and row.number >= 0 else None
            self.fields = (row.expected_columns, row.actual_columns)
            text = row.text or ""
            self.other = next((d for d in (";", ",", "\t")
                               if d != self.delimiter and d in text), None)
        return "error"


def _separator(delimiter: str) -> str:
    return "\\t" if delimiter == "\t" else delimiter


class RowsFile:
    """A CSV or Parquet file of rows: its kind from its first bytes (a Parquet file by its
    magic bytes whatever its name; spreadsheets and archives are refused), and for CSV its
    encoding (UTF-8 unless told; UTF-16 and bytes that are not UTF-8 are refused with the
    option to pass) and separator (told, or ';' or a tab when the header line holds one of
    them and no ',')."""

    def __init__(self, path: PathLike, delimiter: Optional[str] = None,
                 encoding: Optional[str] = None) -> None:
        self.name = os.fspath(path)
        self._names: Optional[List[str]] = None
        self.encoding = _plain_encoding(encoding)
        self.compression = _compression(self.name)
        with _stream(self.name, self.compression) as stream:
            head = stream.read(_HEAD_BYTES)
        self.parquet = head.startswith(b"PAR1")
        self.delimiter = delimiter or ","
        if self.parquet and self.compression:
            raise RowError(f"{self.name} is a {self.compression}-compressed Parquet file: "
                           "decompress it first")
        if self.parquet:
            return
        what = _spreadsheet(self.name, head)
        if what:
            raise RowError(f"{self.name} is {what}: export it as CSV or Parquet")
        if not head:
            raise RowError(f"{self.name} is empty: a CSV file starts with a header line")
        header = self._header_line(head)
        if delimiter is None:
            self.delimiter = _guess_delimiter(header)
        elif len(delimiter) != 1 or delimiter in "\"\r\n":
            raise RowError(f"the separator must be one character, not a quote or line break, "
                           f"not {delimiter!r}")

    def _header_line(self, head: bytes) -> str:
        if self.encoding is None:
            found = _utf16(head)
            if found == "binary":
                raise RowError(f"{self.name} holds NUL bytes: it is not a CSV text file")
            if found:
                raise RowError(f"{self.name} is {found.upper()} text, not UTF-8: pass "
                               f"--encoding {found}")
        if self.encoding is not None:
            # Only to find the separator: pyarrow decodes the file itself, and says so if
            # it cannot.
            decoder = codecs.getincrementaldecoder(self.encoding)(errors="replace")
            try:
                return str(decoder.decode(head, final=False)).split("\n", 1)[0]
            except UnicodeError:  # a UTF-16 stream without its byte order mark
                raise RowError(f"{self.name} is not {self.encoding} text: pass the file's "
                               "encoding") from None
        try:
            # A character cut at the end of the head is no error.
            return codecs.getincrementaldecoder("utf-8")().decode(head.split(b"\n", 1)[0],
                                                                  final=False)
        except UnicodeError:
            raise RowError(f"{self.name} is not UTF-8 text in its header line: pass "
                           "--encoding cp1252 (or the file's encoding)") from None

    # ---- CSV

    def _options(self, columns: Optional[Sequence[str]], threads: bool,
                 bad: _BadRow) -> "dict[str, Any]":
        read = pacsv.ReadOptions(block_size=CSV_BLOCK_BYTES, use_threads=threads,
                                 encoding=self.encoding or "utf8")
        # Quoted cells may hold line breaks: the reader must cut blocks between rows.
        parse = pacsv.ParseOptions(delimiter=self.delimiter, newlines_in_values=True,
                                   invalid_row_handler=bad)
        if columns is None:
            convert = pacsv.ConvertOptions()
        else:
            # The named columns as bytes (checked as UTF-8 here, to name the row), and an
            # empty cell stays empty (never null, never a number): "0012" keeps its zeros
            # and an empty cell is reported.
            convert = pacsv.ConvertOptions(include_columns=list(columns),
                                           column_types={c: pa.binary() for c in columns},
                                           strings_can_be_null=False,
                                           quoted_strings_can_be_null=False)
        return dict(read_options=read, parse_options=parse, convert_options=convert)

    def _csv_error(self, error: BaseException, bad: _BadRow, after: int) -> RowError:
        if bad.found:
            row = self._bad_row_number(bad)
            expected, actual = bad.fields
            where = f"row {row}" if row is not None else f"a row after row {after}"
            hint = (f" (is the file separated by '{_separator(bad.other)}'? pass --delimiter "
                    f"'{_separator(bad.other)}')" if bad.other else
                    " (a quote left open, or a cell holding the separator without quotes?)")
            return RowError(f"{self.name}, {where}: {actual} fields where the header has "
                            f"{expected}{hint}")
        if isinstance(error, UnicodeError):
            return RowError(f"{self.name} is not {self.encoding or 'UTF-8'} text (after row "
                            f"{after}): pass the file's encoding")
        text = str(error)
        if "straddl" in text:
            return RowError(f"{self.name}: a row after row {after} is longer than "
                            f"{CSV_BLOCK_BYTES >> 20} MiB, the longest row read (is a quote "
                            "left open?)")
        # Anything else: pyarrow's words up to the first colon (what follows may be a cell).
        return RowError(f"{self.name} cannot be read as CSV after row {after} "
                        f"({text.split(':', 1)[0].strip() or type(error).__name__})")

    def _bad_row_number(self, bad: _BadRow) -> Optional[int]:
        if bad.number is None:
            # A reader on threads does not count rows: read once more, alone, up to the row.
            again = _BadRow(self.delimiter)
            try:
                with _stream(self.name, self.compression) as stream:
                    for _ in pacsv.open_csv(stream, **self._options([], False, again)):
                        pass
            except (pa.ArrowException, UnicodeError):
                pass
            bad = again
        # pyarrow counts the header as row 1.
        return None if bad.number is None else bad.number - 1

    def names(self) -> List[str]:
        """The header's column names."""
        if self._names is None:
            self._names = self._read_names()
        return self._names

    def _read_names(self) -> List[str]:
        if self.parquet:
            try:
                return list(pq.read_schema(self.name).names)
            except pa.ArrowException as e:
                raise self._parquet_error(e) from None
        bad = _BadRow(self.delimiter)
        try:
            with _stream(self.name, self.compression) as stream:
                reader = pacsv.open_csv(stream, **self._options(None, False, bad))
                return list(reader.schema.names)
        except (pa.ArrowException, UnicodeError) as e:
            raise self._csv_error(e, bad, 0) from None

    def check(self, columns: Sequence[str]) -> None:
        """RowError for a named column that the file lacks or holds twice."""
        available = self.names()
        for name in columns:
            if name not in available:
                other = next((d for d in (",", ";", "\t") if d != self.delimiter
                              and len(available) == 1 and d in available[0]), None)
                hint = (f"; is the file separated by '{_separator(other)}'? pass --delimiter "
                        f"'{_separator(other)}'" if other and not self.parquet else "")
                raise RowError(f"{self.name} has no column {name!r} (its columns: "
                               f"{', '.join(available)}{hint})")
            if available.count(name) > 1:
                times = available.count(name)
                raise RowError(f"{self.name} has {'two' if times == 2 else times} columns "
                               f"named {name!r}: name each column once")

    def _text(self, batch: pa.RecordBatch, first_row: int) -> pa.RecordBatch:
        arrays = []
        for name, column in zip(batch.schema.names, batch.columns):
            try:
                arrays.append(column.cast(pa.string()))
            except pa.ArrowInvalid:
                row = next(i for i, v in enumerate(column.to_pylist()) if not _is_utf8(v))
                if self.encoding is None:
                    raise RowError(f"{self.name} is not UTF-8 text at row {first_row + row}, "
                                   f"column {name!r}: pass --encoding cp1252 (or the file's "
                                   "encoding)") from None
                raise RowError(f"{self.name} is not text at row {first_row + row}, column "
                               f"{name!r}") from None
        return pa.RecordBatch.from_arrays(arrays, names=batch.schema.names)

    def _csv_batches(self, columns: Sequence[str], threads: bool) -> Iterator[pa.RecordBatch]:
        bad = _BadRow(self.delimiter)
        read = 0
        try:
            with _stream(self.name, self.compression) as stream:
                for batch in pacsv.open_csv(stream, **self._options(columns, threads, bad)):
                    batch = self._text(batch, read + 1)
                    read += batch.num_rows
                    yield batch
        except (pa.ArrowException, UnicodeError) as e:
            raise self._csv_error(e, bad, read) from None

    # ---- Parquet

    def _parquet_error(self, error: BaseException) -> RowError:
        text = str(error).splitlines()[0] if str(error) else type(error).__name__
        if "magic bytes not found" in text or "footer" in text.lower():
            return RowError(f"{self.name} is not a whole Parquet file (cut short?)")
        return RowError(f"{self.name} cannot be read as Parquet: {text}")

    def _parquet_batches(self, columns: Sequence[str], rows: int) -> Iterator[pa.RecordBatch]:
        try:
            # Without pre-buffering, a row group's columns are read as they are decoded
            # rather than held whole beside them.
            parquet = pq.ParquetFile(self.name, pre_buffer=False)
            for batch in parquet.iter_batches(batch_size=rows, columns=list(columns)):
                yield batch
        except pa.ArrowException as e:
            raise self._parquet_error(e) from None

    # ----

    def row_count(self) -> Optional[int]:
        """The number of rows when the file says so up front (Parquet), else None."""
        if not self.parquet:
            return None
        try:
            return int(pq.ParquetFile(self.name).metadata.num_rows)
        except pa.ArrowException as e:
            raise self._parquet_error(e) from None

    def batches(self, columns: Sequence[str], rows: int = 1 << 16,
                threads: bool = False) -> Iterator[pa.RecordBatch]:
        """The named columns (text for CSV) in consecutive batches: of at most `rows` rows
        (Parquet) or of one block of the file (CSV, read on pyarrow's threads when asked);
        the header checked first."""
        wanted = list(dict.fromkeys(columns))
        self.check(wanted)
        if self.parquet:
            return self._parquet_batches(wanted, rows)
        return self._csv_batches(wanted, threads)


def _is_utf8(value: Optional[bytes]) -> bool:
    try:
        (value or b"").decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def read_columns(path: PathLike, columns: Sequence[str], *, delimiter: Optional[str] = None,
                 encoding: Optional[str] = None, progress: Progress = None) -> pa.Table:
    """The named columns of the whole file; progress(rows read, rows in the file or 0)."""
    source = RowsFile(path, delimiter, encoding)
    wanted = list(dict.fromkeys(columns))
    total = source.row_count() or 0
    batches = []
    read = 0
    for batch in source.batches(wanted, threads=True):
        batches.append(batch)
        read += batch.num_rows
        if progress is not None:
            progress(read, total)
    if not batches:
        if source.parquet:
            return pq.read_table(source.name, columns=wanted)
        return pa.table({c: pa.array([], pa.string()) for c in wanted})
    return pa.Table.from_batches(batches)


def iter_columns(path: PathLike, columns: Sequence[str], rows: int, *,
                 delimiter: Optional[str] = None, encoding: Optional[str] = None,
                 source: Optional[RowsFile] = None) -> Iterator[pa.Table]:
    """The named columns in consecutive tables of at most `rows` rows each; a CSV file is
    read a block (CSV_BLOCK_BYTES) at a time, so what is held does not grow with it."""
    source = source or RowsFile(path, delimiter, encoding)
    held: List[pa.RecordBatch] = []
    count = 0
    # CSV blocks are small: batches are gathered up to `rows` rows, so that each table is
    # worth a native call.
    for batch in source.batches(columns, rows):
        while batch.num_rows:
            part = batch.slice(0, rows - count)
            batch = batch.slice(part.num_rows)
            held.append(part)
            count += part.num_rows
            if count == rows:
                yield pa.Table.from_batches(held)
                held, count = [], 0
    if held:
        yield pa.Table.from_batches(held)


def row_count(path: PathLike) -> Optional[int]:
    """The number of rows when the file says so up front (Parquet), else None."""
    return RowsFile(path).row_count()


__all__ = ["CSV_BLOCK_BYTES", "RowsFile", "iter_columns", "read_columns", "row_count"]
