"""``python3 -m tarnfell paint``: paint seeds in a browser and see the segmentation at once.

    python3 -m tarnfell paint -i IMAGE [-m SEEDS] [--port N] [--host HOST]

A local web server shows the image in a page of its own; each stroke is sent
to it and segmented with :func:`tarnfell.segment`. See :mod:`tarnfell.paint.server`.
"""

import argparse

from ..io import read_image
from .server import MAX_BODY, Limits, PaintServer, serve

__all__ = ["main", "PaintServer", "MAX_BODY", "Limits"]


def main(argv):
    """The ``paint`` subcommand; returns the exit status once the server is stopped."""
    from ..cli import read_seeds

    parser = argparse.ArgumentParser(prog="python3 -m tarnfell paint", description=(
        "Paint seeds on IMAGE in a browser and see the segmentation after each stroke. Prints the page's "
        "address (with its access token) and serves until interrupted."))
    parser.add_argument("-i", required=True, metavar="IMAGE", help="the image: 2-D grey, colour, or a volume")
    parser.add_argument("-m", metavar="SEEDS", help="seeds to start from: label values (0 = no seed), or one "
                        "colour a label")
    parser.add_argument("--drop-fringe", action="store_true", help="colour seeds of -m: leave the anti-aliased "
                        "fringe of soft strokes unseeded instead of refusing the file")
    parser.add_argument("--port", type=int, default=0, metavar="N", help="port to listen on (default 0: a free one)")
    parser.add_argument("--host", default="127.0.0.1", metavar="HOST",
                        help="address to listen on (default 127.0.0.1: this machine only)")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port {args.port}: expected 0 to 65535")
    image = read_image(args.i)
    seeds, notes = None, []
    if args.m is not None:
        seeds, notes = read_seeds(args.m, image, "labels", args.drop_fringe)
    painter = PaintServer(image, seeds, host=args.host, port=args.port)
    return serve(painter, notes)  # closes the listening socket, whatever ends it
