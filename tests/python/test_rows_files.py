"""Reading the parties' rows files: every form a bank's export comes in reads as the same
table (separators, encodings, Parquet under another name, long cells, quoted line breaks),
and every file that cannot be read is one RowError that names the file, the row and the
column where known, and never shows a cell; whole (build-store, on pyarrow's threads) and
a chunk at a time (query) alike."""

import gzip
import zipfile

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import velmora_party as vp
from velmora_party import _tables

COLUMNS = ["bank", "account", "holder"]
ROWS = [["NL01", "00420017", "Jürgen Smith, Jr."], ["NL01", "00420018", "Zoë Ångström"],
        ["DE02", "0001", "Ann"]]
# Cells that no message may show.
CELLS = ["00420017", "Jürgen", "Smith", "Ångström", "DE50", "Zürich", "xxxxxxxx"]


def expected():
    return pa.table({c: pa.array([r[i] for r in ROWS], pa.string())
                     for i, c in enumerate(COLUMNS)})


def text(delimiter=",", rows=ROWS, header=COLUMNS):
    def cell(value):
        return f'"{value}"' if delimiter in value or '"' in value or "\n" in value else value

    return "".join(delimiter.join(cell(v) for v in line) + "\n" for line in [header, *rows])


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def parquet_bytes(tmp_path, table):
    pq.write_table(table, tmp_path / "scratch.parquet")
    return (tmp_path / "scratch.parquet").read_bytes()


def workbook(tmp_path):
    with zipfile.ZipFile(tmp_path / "scratch.zip", "w") as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("xl/workbook.xml", "<workbook/>")
    return (tmp_path / "scratch.zip").read_bytes()


def read_both(path, columns=COLUMNS, **options):
    """The table read whole and read a chunk at a time (which must agree)."""
    whole = _tables.read_columns(path, columns, **options)
    chunks = list(_tables.iter_columns(path, columns, 2, **options))
    assert pa.concat_tables(chunks).equals(whole) if chunks else whole.num_rows == 0
    return whole


READABLE = [
    ("commas", "rows.csv", lambda t: text(","), {}),
    ("semicolons, found from the header", "rows.csv", lambda t: text(";"), {}),
    ("semicolons, named", "rows.csv", lambda t: text(";"), {"delimiter": ";"}),
    ("tabs, found from the header", "rows.tsv", lambda t: text("\t"), {}),
    ("Windows-1252", "rows.csv", lambda t: text(";").encode("cp1252"), {"encoding": "cp1252"}),
    ("UTF-16 with a byte order mark", "rows.csv", lambda t: text(",").encode("utf-16"),
     {"encoding": "utf-16"}),
    ("UTF-8 with a byte order mark", "rows.csv", lambda t: b"\xef\xbb\xbf" + text().encode(),
     {}),
    ("utf-8 named", "rows.csv", lambda t: text(), {"encoding": "UTF8"}),
    ("gzip-compressed", "rows.csv", lambda t: gzip.compress(text().encode()), {}),
    ("Parquet named .xlsx", "rows.xlsx", lambda t: parquet_bytes(t, expected()), {}),
]


@pytest.mark.parametrize("label, name, data, options", READABLE, ids=[r[0] for r in READABLE])
def test_each_form_of_a_file_reads_as_the_same_table(tmp_path, label, name, data, options):
    path = write(tmp_path, name, data(tmp_path))
    assert read_both(path, **options).equals(expected())


def test_long_cells_and_quoted_line_breaks_across_blocks(tmp_path):
    # A 200 KiB cell (pyarrow read blocks of 64 KiB for the header and stopped at such a
    # cell), and cells with line breaks on both sides of a block boundary, which a reader
    # that cuts blocks at any newline reads out of step.
    long = "x" * (200 << 10)
    rows = [["NL01", f"{i:08d}", f"line\nbreak {i}" if i % 3 == 0 else long if i == 1 else "n"]
            for i in range(2 * _tables.CSV_BLOCK_BYTES // 40)]
    path = write(tmp_path, "rows.csv", text(",", rows))
    table = read_both(path)
    assert table.num_rows == len(rows)
    assert table.column("holder").to_pylist() == [r[2] for r in rows]


REFUSED = [
    # label, file name, data, columns, options, words of the message
    ("a ';' row in a ',' file", "accounts.csv",
     lambda t: "account\n1\n2\n00420017;DE50; Jürgen Smith, Jr.;Zürich\n4\n", ["account"], {},
     "accounts.csv, row 3: 2 fields where the header has 1 (is the file separated by ';'? "
     "pass --delimiter ';'"),
    ("a short row", "accounts.csv",
     lambda t: text(",", ROWS[:2] + [["DE50"]] + ROWS), COLUMNS, {},
     "accounts.csv, row 3: 1 fields where the header has 3 (a quote left open"),
    ("a ',' file read with ';'", "accounts.csv", lambda t: text(","), ["bank"],
     {"delimiter": ";"}, "has no column 'bank' (its columns: bank,account,holder; is the file "
     "separated by ','? pass --delimiter ','"),
    ("Windows-1252 cells", "accounts.csv", lambda t: text(",").encode("cp1252"), COLUMNS, {},
     "accounts.csv is not UTF-8 text at row 1, column 'holder': pass --encoding cp1252"),
    ("a Windows-1252 header", "accounts.csv",
     lambda t: text(",", header=["bank", "Kontonummer", "Straße"]).encode("cp1252"),
     ["bank"], {}, "accounts.csv is not UTF-8 text in its header line: pass --encoding cp1252"),
    ("UTF-16", "accounts.csv", lambda t: text(",").encode("utf-16"), COLUMNS, {},
     "accounts.csv is UTF-16 text, not UTF-8: pass --encoding utf-16"),
    ("UTF-16 without a byte order mark", "accounts.csv",
     lambda t: text(",").encode("utf-16-le"), COLUMNS, {},
     "is UTF-16-LE text, not UTF-8: pass --encoding utf-16-le"),
    ("the wrong encoding named", "accounts.csv", lambda t: text(",").encode("cp1252"),
     COLUMNS, {"encoding": "utf-16"}, "accounts.csv is not utf-16 text"),
    ("a row longer than a block", "accounts.csv",
     lambda t: text(",", ROWS + [["NL01", "1", "x" * (3 * _tables.CSV_BLOCK_BYTES)]]),
     COLUMNS, {}, "accounts.csv: a row after row 3 is longer than 1 MiB"),
    ("two columns of one name", "accounts.csv",
     lambda t: text(",", header=["bank", "account", "account"]), COLUMNS[:2], {},
     "accounts.csv has two columns named 'account'"),
    ("an Excel workbook", "accounts.xlsx", workbook, COLUMNS, {},
     "accounts.xlsx is an Excel workbook: export it as CSV or Parquet"),
    ("an old Excel workbook", "accounts.xls",
     lambda t: bytes.fromhex("d0cf11e0a1b11ae1") + bytes(600), COLUMNS, {},
     "accounts.xls is an Excel workbook (.xls): export it as CSV or Parquet"),
    ("an empty file", "accounts.csv", lambda t: b"", COLUMNS, {}, "accounts.csv is empty"),
    ("a cut Parquet file", "accounts.parquet",
     lambda t: parquet_bytes(t, expected())[:-40], COLUMNS, {},
     "accounts.parquet is not a whole Parquet file"),
]


@pytest.mark.parametrize("label, name, data, columns, options, words", REFUSED,
                         ids=[r[0] for r in REFUSED])
def test_a_file_that_cannot_be_read_is_one_clear_error(tmp_path, label, name, data, columns,
                                                       options, words):
    path = write(tmp_path, name, data(tmp_path))
    messages = set()
    for read in (lambda: _tables.read_columns(path, columns, **options),
                 lambda: list(_tables.iter_columns(path, columns, 2, **options))):
        with pytest.raises(vp.RowError) as caught:
            read()
        messages.add(str(caught.value))
    (message,) = messages  # the same words whole and a chunk at a time
    assert words in message
    assert "\n" not in message and not any(cell in message for cell in CELLS), message


def test_parquet_columns_of_one_name_are_refused(tmp_path):
    table = pa.Table.from_arrays([pa.array(["NL"]), pa.array(["1"]), pa.array(["2"])],
                                 names=["bank", "account", "account"])
    pq.write_table(table, tmp_path / "rows.parquet")
    with pytest.raises(vp.RowError, match="has two columns named 'account'"):
        _tables.read_columns(tmp_path / "rows.parquet", ["bank", "account"])
    pacsv.write_csv(pa.table({"bank": ["NL"]}), tmp_path / "fine.csv")
    assert _tables.read_columns(tmp_path / "fine.csv", ["bank"]).num_rows == 1
