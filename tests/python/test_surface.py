"""What the module shows after import: names, docstrings, the panic exception, re-import."""

import os
import subprocess
import sys
import types

import velmora

NAMES = ["key_gen", "build_okvs", "initiate_queries", "randomize", "combine", "decrypt", "finish"]
MODULE_DOC = (
    "A Python module for the cryptographic operations necessary to do feature extraction "
    "(element matching in two datasets)."
)
DOCS = {
    "key_gen": "Generates a key pair for this party, returning a tuple with "
    "(public_key: bytes, secret_key: bytes).",
    "build_okvs": "Builds an OKVS for one party. Takes the public key of this party and the "
    "data from the database, which is a list of rows. Each row is a list of the relevant "
    "columns as a String.",
}


def test_functions_names_docstrings_and_module():
    assert velmora.__all__ == NAMES
    assert velmora.__doc__ == MODULE_DOC
    for name in NAMES:
        function = getattr(velmora, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert function.__name__ == name
        assert function.__module__ == "velmora"
        assert function.__self__ is velmora
        assert function.__doc__ == DOCS.get(name)  # None for the five without one
        assert function.__text_signature__ is None


def test_no_other_public_attributes():
    public = {name for name in vars(velmora) if not name.startswith("_")}
    assert public == set(NAMES)
    assert not any(isinstance(value, type) for value in vars(velmora).values())


def catch(call):
    """Which handler catches what call raises: 'Exception' or 'BaseException'."""
    try:
        try:
            call()
        except Exception as e:  # the panic must pass through here
            return "Exception", e
    except BaseException as e:  # noqa: B036
        return "BaseException", e
    raise AssertionError("nothing was raised")


def test_panic_exception_class():
    handler, first = catch(lambda: velmora.build_okvs(1, []))
    assert handler == "BaseException"
    panic_type = type(first)
    assert panic_type.__mro__[1] is BaseException
    assert panic_type.__bases__ == (BaseException,)
    assert not issubclass(panic_type, Exception)
    assert len(first.args) == 1 and first.args[0].startswith(
        "The public key object should be of type `bytes`.: "
    )
    assert str(first) == first.args[0]
    assert "BaseException" in panic_type.__doc__ and "SystemExit" in panic_type.__doc__
    # Made once per process and never a module attribute.
    _, second = catch(lambda: velmora.randomize(None))
    assert type(second) is panic_type
    assert panic_type not in vars(velmora).values()


def test_second_initialisation_fails():
    code = (
        "import sys, velmora\n"
        "del sys.modules['velmora']\n"
        "try:\n"
        "    import velmora\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(velmora.__file__)] + sys.path)
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    assert out.stdout.startswith("ImportError: "), out
    assert "once" in out.stdout
