import pytest

import velmora


@pytest.fixture
def panic():
    """Returns run(function, *args, **kwargs): the call must raise the module's panic
    exception (a direct BaseException subclass, so not SystemExit or pytest's own
    outcomes); run gives back its message."""

    def run(function, *args, **kwargs):
        try:
            function(*args, **kwargs)
        except BaseException as e:  # noqa: B036 - the panic is not an Exception
            assert type(e).__mro__[1] is BaseException, repr(e)
            assert type(e).__module__ == "velmora", repr(e)
            assert len(e.args) == 1 and isinstance(e.args[0], str), repr(e)
            return e.args[0]
        pytest.fail("no panic exception was raised")

    return run


class Parties:
    """The three parties of a run: key pairs from key_gen (keys["sender"], keys["receiver"],
    keys["tessara"], each (public, secret)) and the two banks' stores of the given rows."""

    def __init__(self, sender_rows, receiver_rows):
        self.keys = {name: velmora.key_gen() for name in ("sender", "receiver", "tessara")}
        self.stores = (velmora.build_okvs(self.keys["sender"][0], sender_rows),
                       velmora.build_okvs(self.keys["receiver"][0], receiver_rows))

    def queries(self, sender_rows, receiver_rows):
        return velmora.initiate_queries(sender_rows, receiver_rows, *self.stores,
                                        self.keys["tessara"][0])

    def flags(self, first, second, tessara_secret_key=None):
        """combine, both banks' decrypt and finish; the flags must not depend on the order
        of the shares."""
        alpha, beta, gamma, delta = velmora.combine(first, second)
        sender_shares = velmora.decrypt(alpha, self.keys["sender"][1])
        receiver_shares = velmora.decrypt(beta, self.keys["receiver"][1])
        secret = self.keys["tessara"][1] if tessara_secret_key is None else tessara_secret_key
        flags = velmora.finish(sender_shares, receiver_shares, gamma, delta, secret)
        swapped = velmora.finish(receiver_shares, sender_shares, gamma, delta, secret)
        assert flags == swapped
        assert all(type(flag) is bool for flag in flags)
        return flags


@pytest.fixture(scope="module")
def parties(request):
    """Parties whose banks store the test module's SENDER_ROWS and RECEIVER_ROWS."""
    return Parties(request.module.SENDER_ROWS, request.module.RECEIVER_ROWS)
