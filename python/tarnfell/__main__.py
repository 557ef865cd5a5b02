"""``python3 -m tarnfell``: see :mod:`tarnfell.cli`.

SIGTERM and SIGHUP end it as an error does: the runs of the program still
going are ended and their temporary folders removed, then the process ends by
the signal (see :func:`tarnfell.clean_exit_on_signals`). Ctrl+C does the same,
ending by SIGINT without a traceback.
"""

import signal
import sys

from ._program import _die_by, clean_exit_on_signals
from .cli import main

if __name__ == "__main__":
    try:
        with clean_exit_on_signals():
            status = main()
    except KeyboardInterrupt:
        _die_by(signal.SIGINT)
    sys.exit(status)
