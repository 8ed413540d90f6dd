"""The ``velmora`` console script. Ctrl-C is handled from its first moment: the handler is
set and the command module (pyarrow, the extension) imported only then, so that an
interrupt while they load ends like any other, with status 130 and no traceback."""

import os
import signal
import sys
from types import FrameType
from typing import Optional

INTERRUPTED = 130


def _on_interrupt(signum: int, frame: Optional[FrameType]) -> None:
    # One Ctrl-C ends the step: a second one must not cut short the removal of its
    # temporary files.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def main() -> int:
    """Runs the command; returns its exit status."""
    # Left alone when SIGINT is ignored (a background job of a shell): so is Ctrl-C then.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _on_interrupt)
    try:
        from . import cli
    except KeyboardInterrupt:
        if "--debug" in sys.argv[1:]:
            raise
        try:
            sys.stderr.write("velmora: interrupted; nothing was written\n")
            sys.stderr.flush()
        finally:
            os._exit(INTERRUPTED)
    return cli.main()
