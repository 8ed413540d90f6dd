"""Binding of arguments to parameters: every TypeError template, its order, keywords."""

import pytest

import velmora
from common import KEY


BINDING_ERRORS = [
    # Too many positional arguments: "arguments" stays plural after 0 and 1.
    (velmora.key_gen, (1,), {}, "key_gen() takes 0 positional arguments but 1 was given"),
    (velmora.key_gen, (1, 2), {}, "key_gen() takes 0 positional arguments but 2 were given"),
    (velmora.randomize, (b"", b""), {}, "randomize() takes 1 positional arguments but 2 were given"),
    (velmora.finish, (b"",) * 6, {}, "finish() takes 5 positional arguments but 6 were given"),
    (velmora.randomize, (b"", b""), {"bogus": 1},
     "randomize() takes 1 positional arguments but 2 were given"),
    # Unknown keywords, then repeated ones, in the order the call passed them.
    (velmora.key_gen, (), {"x": 1}, "key_gen() got an unexpected keyword argument 'x'"),
    (velmora.randomize, (), {"Ciphertexts": b""},
     "randomize() got an unexpected keyword argument 'Ciphertexts'"),
    (velmora.build_okvs, (b"", []), {"public_key": b""},
     "build_okvs() got multiple values for argument 'public_key'"),
    (velmora.build_okvs, (b"",), {"zzz": 1, "public_key": b""},
     "build_okvs() got an unexpected keyword argument 'zzz'"),
    (velmora.build_okvs, (b"",), {"public_key": b"", "zzz": 1},
     "build_okvs() got multiple values for argument 'public_key'"),
    (velmora.build_okvs, (), {"bogus": 1}, "build_okvs() got an unexpected keyword argument 'bogus'"),
    (velmora.initiate_queries, ([],), {"sender_data": []},
     "initiate_queries() got multiple values for argument 'sender_data'"),
    # A name without a UTF-8 form matches nothing and is shown as it is.
    (velmora.randomize, (), {"\udc80": 1}, "randomize() got an unexpected keyword argument '\udc80'"),
    # Missing arguments: singular for one, " and " for two, an Oxford comma from three on.
    (velmora.build_okvs, (b"",), {},
     "build_okvs() missing 1 required positional argument: 'strings_in_each_row'"),
    (velmora.build_okvs, (), {},
     "build_okvs() missing 2 required positional arguments: 'public_key' and 'strings_in_each_row'"),
    (velmora.initiate_queries, (), {},
     "initiate_queries() missing 5 required positional arguments: 'sender_data', "
     "'receiver_data', 'sender_okvs', 'receiver_okvs', and 'tessara_pk'"),
    (velmora.initiate_queries, ([],), {"receiver_okvs": b""},
     "initiate_queries() missing 3 required positional arguments: 'receiver_data', "
     "'sender_okvs', and 'tessara_pk'"),
    (velmora.decrypt, (), {"bank_secret_key": KEY},
     "decrypt() missing 1 required positional argument: 'points'"),
    (velmora.finish, (b"",) * 4, {},
     "finish() missing 1 required positional argument: 'tessara_secret_key'"),
    (velmora.combine, (), {},
     "combine() missing 2 required positional arguments: 'sender_ciphertexts' and "
     "'receiver_ciphertexts'"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(function, args, kwargs, message):
    # Arguments that would fail the operation's own checks never get that far.
    with pytest.raises(BaseException) as info:
        function(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_all_keyword_calls_in_any_order():
    public, secret = velmora.key_gen()
    assert velmora.combine(receiver_ciphertexts=b"", sender_ciphertexts=b"") == velmora.combine(
        b"", b""
    )
    assert velmora.decrypt(bank_secret_key=KEY, points=public) == velmora.decrypt(public, KEY)
    assert velmora.decrypt(public, bank_secret_key=KEY) == velmora.decrypt(public, KEY)
    assert velmora.randomize(ciphertexts=b"") == b""
    store = velmora.build_okvs(strings_in_each_row=[], public_key=public)
    assert (
        velmora.initiate_queries(
            tessara_pk=public,
            receiver_okvs=store,
            sender_okvs=store,
            receiver_data=[["a"]],
            sender_data=[],
        )
        == b""
    )
    assert velmora.finish(
        tessara_secret_key=secret,
        delta_points=b"",
        gamma_points=b"",
        receiver_points=b"",
        sender_points=b"",
    ) == []
