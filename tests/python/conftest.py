import pytest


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
