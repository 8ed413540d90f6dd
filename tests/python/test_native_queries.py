"""The toolkit's native query and canary calls against the module's own decrypt and finish."""

import pytest

import velmora
import velmora_party as vp
from velmora_party import _native
from velmora_party._parties import row_keys


def test_query_of_honest_stores_replaces_nothing():
    keys = {name: vp.keygen() for name in ("sender", "receiver", "tessara")}
    bank = [[f"{i:06d}"] for i in range(30)]
    stores = {side: vp.build_store(keys[side][0], bank) for side in ("sender", "receiver")}
    senders = row_keys(bank + [["nobody"]] * 5, None, stores["sender"].key_rule)
    receivers = row_keys([["nobody"]] * 5 + bank, None, stores["receiver"].key_rule)
    outs = [bytearray(32 * 35) for _ in range(4)]
    report = _native.query(senders, receivers, stores["sender"].body, stores["receiver"].body,
                           keys["tessara"][0].bytes, *outs)
    assert report == (0, 0) and all(type(n) is int for n in report)


@pytest.mark.parametrize("count", [0, 1, 37])
def test_canaries_pass_the_modules_finish(count):
    (s_pk, s_sk), (r_pk, r_sk), (t_pk, t_sk) = (velmora.key_gen() for _ in range(3))
    alpha, beta, gamma, delta = (bytearray(32 * count) for _ in range(4))
    assert _native.canaries(s_pk, r_pk, t_pk, alpha, beta, gamma, delta) is None
    s_shares = velmora.decrypt(bytes(alpha), s_sk)
    r_shares = velmora.decrypt(bytes(beta), r_sk)
    assert velmora.finish(s_shares, r_shares, bytes(gamma), bytes(delta), t_sk) == [True] * count
    wrong = velmora.decrypt(bytes(alpha), r_sk)
    assert velmora.finish(wrong, r_shares, bytes(gamma), bytes(delta), t_sk) == [False] * count


def test_canaries_check_their_outputs_and_keys():
    pk, _ = velmora.key_gen()
    with pytest.raises(vp.CorruptInputError):
        _native.canaries(pk, pk, pk, bytearray(64), bytearray(64), bytearray(64), bytearray(32))
    with pytest.raises(vp.CorruptInputError):
        _native.canaries(pk[:31], pk, pk, *(bytearray(32) for _ in range(4)))
    with pytest.raises(BufferError):  # a read-only output
        _native.canaries(pk, pk, pk, bytearray(32), bytearray(32), bytearray(32), b"\0" * 32)
