"""How the toolkit holds a party's secret key: never pickled by accident, read from a key
file that only its owner can touch (checked on the descriptor it is read from), held in
memory that is wiped, and no core file while a step holds it."""

import os
import pickle
import subprocess
import sys

import pytest

import velmora_party as vp


@pytest.fixture
def key_file(tmp_path):
    public, secret = vp.keygen()
    path = tmp_path / "bank.key"
    secret.save(path)
    return path, public, secret


def test_a_secret_key_pickles_only_when_exported(key_file):
    _, public, secret = key_file
    with pytest.raises(TypeError, match="not pickled"):
        pickle.dumps(secret)
    again = vp.SecretKey(pickle.loads(pickle.dumps(secret.export_secret())))
    assert again.public_key == public and again.has_mask_key
    assert pickle.loads(pickle.dumps(public)) == public


def test_a_wiped_key_leaves_zeros(key_file):
    path, public, _ = key_file
    key = vp.load_secret_key(path)
    view = key.secret_bytes()
    assert any(view.tobytes())
    key.wipe()
    assert view.tobytes() == bytes(32)


def chown_other(path):
    os.chown(path, os.geteuid() + 1, -1)


@pytest.mark.parametrize("label, change, words", [
    ("group can read", lambda p: os.chmod(p, 0o640), "mode 0640"),
    ("others can write", lambda p: os.chmod(p, 0o602), "mode 0602"),
    ("group can write", lambda p: os.chmod(p, 0o620), "mode 0620"),
    ("another user's file", chown_other, "belongs to another user"),
    ("a symbolic link", None, "symbolic link"),
])
def test_key_files_others_can_touch_are_refused(key_file, tmp_path, label, change, words):
    path, _, _ = key_file
    if change is None:
        link = tmp_path / "link.key"
        link.symlink_to(path)
        path = link
    elif change is chown_other and os.geteuid() != 0:
        pytest.skip("changing a file's owner needs root")
    else:
        change(path)
    with pytest.raises(vp.KeyFileError, match=words):
        vp.load_secret_key(path)
    with pytest.raises(vp.KeyFileError, match=words):
        vp.load(path)


def test_a_private_key_file_loads_with_its_mask_key(key_file):
    path, public, _ = key_file
    os.chmod(path, 0o400)
    key = vp.load_secret_key(path)
    assert key.public_key == public and key.has_mask_key
    assert key.secret_bytes().readonly


CHILD = r"""
import resource, sys
from velmora_party.cli import main
status = main(sys.argv[1:])
print(status, resource.getrlimit(resource.RLIMIT_CORE)[0])
"""


def test_steps_that_read_a_secret_key_write_no_core_file(key_file, tmp_path):
    # decrypt of a file that is no component: it fails after the key was read, and the core
    # limit is 0 by then.
    path, _, _ = key_file
    (tmp_path / "junk").write_bytes(b"junk")
    vp.keygen()[0].save(tmp_path / "other.pub")
    done = subprocess.run([sys.executable, "-c", CHILD, "decrypt", "--secret-key", str(path),
                           "--counterpart", str(tmp_path / "other.pub"), "--no-store-check",
                           str(tmp_path / "junk"),
                           "-o", str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout.split() == ["1", "0"], done.stderr
