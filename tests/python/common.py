"""What several test files share: encodings and keys, the long-run switch, the test for the
module's panic exception, and the hostile sequences that stand in for rows and cells."""

import os

import xxhash

LONG = os.environ.get("VELMORA_LONG_TESTS") == "1"  # make soak: the long loops

ID = bytes([1]) + bytes(31)  # the identity's encoding
BAD = bytes([2]) + bytes(31)  # y = 2: no curve point
ID_RECORD = ID * 4  # a 128-byte query record of four identities
BASE_ENC = bytes([0x58]) + bytes([0x66]) * 31  # the base point's encoding
KEY = bytes(range(32))  # any 32 bytes are a usable secret key


def is_panic(error):
    """The module's panic exception: a direct BaseException subclass from velmora."""
    return type(error).__mro__[1] is BaseException and type(error).__module__ == "velmora"


class Stop(BaseException):
    """Not an Exception: must pass through untouched, never be taken for a panic."""


class Seq:
    """A sequence by __getitem__ alone (iterated by index until IndexError). len_result is
    returned by __len__, or raised when it is an exception; getitem_raises is raised at the
    index past the items instead of IndexError. error is what the object raises, if anything.
    An exception class is raised as a fresh instance each time."""

    def __init__(self, items=(), len_result=None, getitem_raises=None):
        self.items = list(items)
        self.len_result = len(self.items) if len_result is None else len_result
        self.error = getitem_raises

    def __getitem__(self, index):
        if index == len(self.items) and self.error is not None:
            raise self.error
        return self.items[index]

    def __len__(self):
        if isinstance(self.len_result, BaseException):
            raise self.len_result
        return self.len_result


class IterSeq(Seq):
    """The same with __iter__, which conversion must use (indexing it fails the test):
    iter_raises is raised by __iter__ itself; fail_after=(k, error) raises error when item k
    is reached, k = len(items) after the last."""

    def __init__(self, items=(), len_result=None, iter_raises=None, fail_after=None):
        super().__init__(items, len_result)
        self.iter_raises, self.fail_after = iter_raises, fail_after
        self.error = iter_raises or (fail_after[1] if fail_after else None)

    def __getitem__(self, index):
        raise AssertionError("indexed")

    def __iter__(self):
        if self.iter_raises is not None:
            raise self.iter_raises
        return self._items()

    def _items(self):
        for i, item in enumerate(self.items):
            if self.fail_after is not None and i == self.fail_after[0]:
                raise self.fail_after[1]
            yield item
        if self.fail_after is not None and self.fail_after[0] == len(self.items):
            raise self.fail_after[1]


def store_value(body, key):
    """The store's value at a key: the XOR of the cells it reads (an independent reader)."""
    store = bytes(body)
    seeds = [int.from_bytes(store[8 * i:8 * i + 8], "little") for i in range(3)]
    sparse = (len(store) - 2072) // 64
    dense = len(store) - 2048
    cells = [xxhash.xxh3_64_intdigest(key, seed=seeds[i]) % sparse for i in (0, 1)]
    value = bytearray(64)
    picks = [24 + 64 * c for c in cells]
    word = xxhash.xxh3_64_intdigest(key, seed=seeds[2])
    picks += [dense + 64 * k for k in range(32) if word >> k & 1]
    for at in picks:
        value = bytearray(a ^ b for a, b in zip(value, store[at:at + 64]))
    return bytes(value)


def length_prefixed(row):
    return b"".join(len(c.encode()).to_bytes(4, "little") + c.encode() for c in row)
