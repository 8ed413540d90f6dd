"""Conversion of rows parameters: what is accepted, every error and how it is labelled."""

import re

import pytest

import velmora
from common import IterSeq

PK = velmora.key_gen()[0]
P = "argument 'strings_in_each_row': "


def build(rows):
    return velmora.build_okvs(PK, rows)


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


class Outer:
    class Inner:  # a type whose __qualname__ differs from its __name__
        pass


class LooksLikeStr(list):
    __class__ = str  # isinstance() believes this; the type's flags do not


class ClassRaises(list):
    @property
    def __class__(self):
        raise RuntimeError("no class")


class NameRaises(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class NameNotStr(type):
    def __getattribute__(cls, name):
        return 42 if name == "__qualname__" else super().__getattribute__(name)


class Odd(metaclass=NameRaises):
    pass


class Odder(metaclass=NameNotStr):
    pass


class MyStr(str):
    pass


def rows_gen():
    yield ["a"]


# Made at test time: pytest itself trips over an object whose __class__ raises.
ACCEPTED = {
    "empty": lambda: [],
    "empty row": lambda: [[]],
    "lists": lambda: [["a", "b"], ["c"]],
    "tuples": lambda: (("a", "b"), ("c",)),
    "mixed, str subclass": lambda: [("a",), ["b", MyStr("c")]],
    "raising __len__": lambda: IterSeq([IterSeq(["a"], len_result=RuntimeError("len"))],
                                       len_result=TypeError("len")),
    "raising str test": lambda: ClassRaises([["a"]]),  # counts as "not a str"
    "any text": lambda: [["\U0001f600", "\0", ""]],
}


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted(make):
    assert isinstance(build(make()), bytes)


SEQ = "'Sequence'"
CONVERSION_TYPE_ERRORS = [
    (5, P + "'int' object cannot be converted to " + SEQ),
    ({}, P + "'dict' object cannot be converted to " + SEQ),
    (set(), P + "'set' object cannot be converted to " + SEQ),
    (rows_gen(), P + "'generator' object cannot be converted to " + SEQ),
    ([["a"], None], P + "'NoneType' object cannot be converted to " + SEQ),
    ([{"a": 1}], P + "'dict' object cannot be converted to " + SEQ),
    ([Outer.Inner()], P + "'Outer.Inner' object cannot be converted to " + SEQ),
    ([Odd()], P + "'<failed to extract type name>' object cannot be converted to " + SEQ),
    ([Odder()], P + "'<failed to extract type name>' object cannot be converted to " + SEQ),
    (IterSeq(iter_raises=TypeError("no iteration")), P + "no iteration"),
    (IterSeq([["a"]], fail_after=(1, TypeError("broke off"))), P + "broke off"),
    ([["a"], IterSeq(["b"], fail_after=(1, TypeError("row broke off")))], P + "row broke off"),
]


@pytest.mark.parametrize("rows, message", CONVERSION_TYPE_ERRORS)
def test_type_errors_name_the_parameter(rows, message):
    error = raised(lambda: build(rows))
    assert type(error) is TypeError
    assert str(error) == message


# A cell that is not a str names the string type (the binding layer's own name for it).
CELL = re.compile(re.escape(P) + r"'(.+)' object cannot be converted to '(\w+)'")


@pytest.mark.parametrize(
    "rows, type_name",
    [([[1]], "int"), ([["a", b"b"]], "bytes"), ([b"ab"], "int"), ([["a"], [None]], "NoneType")],
)
def test_cells_must_be_str(rows, type_name):
    error = raised(lambda: build(rows))
    assert type(error) is TypeError
    match = CELL.fullmatch(str(error))
    assert match and match.group(1) == type_name and match.group(2) != "Sequence", str(error)


@pytest.mark.parametrize(
    "make",
    [lambda: "abc", lambda: "", lambda: MyStr("x"), lambda: [["a"], "bc"], LooksLikeStr],
    ids=["str", "empty str", "str subclass", "str row", "isinstance says str"],
)
def test_str_is_not_rows(make):
    rows = make()
    error = raised(lambda: build(rows))
    assert type(error) is ValueError
    assert "str" in str(error) and "strings_in_each_row" not in str(error)


def test_only_exact_type_errors_are_relabelled():
    class MyTypeError(TypeError):
        pass

    for original in (ValueError("v"), MyTypeError("t"), KeyError("k")):
        assert raised(lambda: build(IterSeq(iter_raises=original))) is original

    cause = KeyError("the cause")
    original = TypeError("inner")
    original.__cause__ = cause
    relabelled = raised(lambda: build([IterSeq(iter_raises=original)]))
    assert type(relabelled) is TypeError and relabelled is not original
    assert str(relabelled) == P + "inner"
    assert relabelled.__cause__ is cause
    assert raised(lambda: build(IterSeq(iter_raises=TypeError("x")))).__cause__ is None


def test_lone_surrogate_raises_its_encode_error():
    error = raised(lambda: build([["ok", "\ud800"]]))
    assert type(error) is UnicodeEncodeError


def test_conversion_precedes_the_operation_checks():
    # An invalid public key would panic; the rows error comes first, and as a plain error.
    assert type(raised(lambda: velmora.build_okvs(bytearray(), 5))) is TypeError
    assert type(raised(lambda: velmora.build_okvs(None, "rows"))) is ValueError
    # Rows parameters are converted in declaration order, both before any store is read.
    error = raised(lambda: velmora.initiate_queries(5, 6, None, None, None))
    assert str(error) == "argument 'sender_data': 'int' object cannot be converted to 'Sequence'"
    error = raised(lambda: velmora.initiate_queries([], [[1.5]], None, None, None))
    assert type(error) is TypeError and str(error).startswith("argument 'receiver_data': 'float'")
