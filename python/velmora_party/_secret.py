"""Where secret keys live: memory the toolkit wipes, kept out of core dumps, and key files
opened once and checked on their descriptor.

A secret never goes into an immutable ``bytes`` object of the toolkit's own (which would
stay in freed memory until the allocator reuses it): it is read from its file straight
into an anonymous private mapping marked ``MADV_DONTDUMP`` and zeroed when the key object
goes away.
"""

from __future__ import annotations

import errno
import mmap
import os
import resource
import stat
from typing import Optional

from ._errors import KeyFileError


class SecretBuffer:
    """size bytes of anonymous private memory, left out of core dumps where the system
    allows, zeroed by ``wipe()`` and when the object goes away."""

    def __init__(self, size: int) -> None:
        self._size = size
        self._map: Optional[mmap.mmap] = mmap.mmap(-1, max(size, 1),
                                                   flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        dontdump = getattr(mmap, "MADV_DONTDUMP", None)
        if dontdump is not None:
            try:
                self._map.madvise(dontdump)
            except OSError:
                pass

    def view(self) -> memoryview:
        """The bytes, writable; release the view before the buffer goes."""
        assert self._map is not None, "the secret buffer was wiped"
        return memoryview(self._map)[:self._size]

    def wipe(self) -> None:
        """Zeroes the bytes and gives the memory back (if no view is still held)."""
        if self._map is None:
            return
        self._map.seek(0)
        self._map.write(bytes(len(self._map)))
        try:
            self._map.close()
        except BufferError:  # a view is still exported: zeroed, unmapped with it later
            return
        self._map = None

    def __del__(self) -> None:
        self.wipe()

    def __reduce__(self) -> None:  # type: ignore[override]
        raise TypeError("secret memory is not pickled")


def no_core_dumps() -> None:
    """Sets this process's core file limit to 0, so that a crash while a secret key is held
    writes no core file with it."""
    try:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    except (OSError, ValueError):
        pass


def read_private_file(path: str, limit: int) -> SecretBuffer:
    """The whole file, read into secret memory through one descriptor: opened without
    following a symbolic link, checked with fstat on that descriptor (a regular file of the
    caller's own, with no permission bits for group or others), then read from it.
    KeyFileError otherwise; files over `limit` bytes are refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise KeyFileError(f"{path} is a symbolic link: name the secret key file "
                               "itself") from None
        raise KeyFileError(f"cannot read {path}: {e.strerror}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise KeyFileError(f"{path} is not a regular file")
        if info.st_uid != os.geteuid():
            raise KeyFileError(f"{path} belongs to another user (uid {info.st_uid}): a secret "
                               "key file must be its owner's own")
        mode = info.st_mode & 0o777
        if mode & 0o077:
            raise KeyFileError(f"{path} can be read or written by others (mode {mode:04o}): "
                               f"a secret key file must be private; run chmod 600 {path}")
        if info.st_size > limit:
            raise KeyFileError(f"{path} holds {info.st_size} bytes: too long for a key file")
        buffer = SecretBuffer(info.st_size)
        view = buffer.view()
        try:
            done = 0
            while done < info.st_size:
                got = os.readv(fd, [view[done:]])
                if got == 0:
                    break
                done += got
            if done != info.st_size:
                raise KeyFileError(f"{path} changed while it was read")
        finally:
            view.release()
        return buffer
    except OSError as e:
        raise KeyFileError(f"cannot read {path}: {e.strerror}") from None
    finally:
        os.close(fd)
