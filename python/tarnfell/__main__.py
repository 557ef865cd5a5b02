"""``python3 -m tarnfell``: see :mod:`tarnfell.cli`."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
