"""``python3 -m tarnfell``: the program's options on files of any common format.

    python3 -m tarnfell -a 1|2|3 -i IMAGE (-s SEEDS | -m SEEDS) -o LABELS [-g]
                        [--proba FILE] [--overlay FILE] [--range LOW,HIGH|dtype]
    python3 -m tarnfell batch -a 1|2|3 (-s | -m) LIST --out DIR [-g] [--jobs N]
                        [--scheduler ADDRESS] [--format EXT] [--keep-going]
    python3 -m tarnfell chunked -a 1 -i IMAGE (-s SEEDS | -m SEEDS) -o OUT.zarr [-g]
                        [--chunks N|Z,Y,X] [--workers N | --scheduler ADDRESS]
                        [--range LOW,HIGH|dtype] [--overwrite]
    python3 -m tarnfell paint -i IMAGE [-m SEEDS] [--port N] [--host HOST]
"""

import argparse
import contextlib
from concurrent.futures.process import BrokenProcessPool
from io import StringIO
import os
import re
import sys

import numpy as np

from . import _outputs
from ._program import TarnfellError
from ._segment import METHODS, _image_kind, check_seeds, segment
from ._shapes import image_shape
from .batch import iter_segment_many
from .io import WRITE_FORMATS, read_image, write_image
from .seeds import read_seeds

__all__ = ["main", "read_seeds"]

_METHOD_OF = {number: name for name, number in METHODS.items()}
_PROBA_FORMATS = (".tif", ".tiff", ".npy", ".png", ".pgm")
_LABEL_FORMATS = (".png", ".tif", ".tiff", ".npy", ".pgm")


def _range(text):
    if text is None or text == "dtype":
        return text
    try:
        low, high = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"--range {text!r}: expected LOW,HIGH or dtype") from None
    return (low, high)


def _check_name(option, path, formats):
    ext = os.path.splitext(path)[1].lower()
    if ext not in formats:
        raise ValueError(f"{option} {path}: cannot write {ext or 'a name without extension'}; expected "
                         + ", ".join(formats))


def _check_2d_only(option, path, shape):
    if len(shape) == 3 and path.lower().endswith(".png"):
        raise ValueError(f"{option} {path}: PNG holds 2-D images; the result is a volume of {shape}: "
                         "write .tif, .npy or .pgm")


def _pixels(shape):
    """"rows × columns" (× planes) of an image or seed array of ``shape``, a colour axis left out."""
    grid = shape[:2] if len(shape) == 3 and shape[-1] in (3, 4) else shape
    return " × ".join(map(str, grid))


def _check_inputs(image_path, image_shape, seeds_path, labels):
    """Refuse seeds that do not go with the image (size, kinds, labels), before any output is looked at."""
    colour = len(image_shape) == len(labels.shape) + 1 and image_shape[-1] in (3, 4)
    grid = image_shape[:-1] if colour else image_shape
    if tuple(grid) != labels.shape:
        raise ValueError(f"{image_path}: seeds of shape {labels.shape} do not match the image of shape "
                         f"{tuple(image_shape)}: the seeds {seeds_path} and the image differ in size "
                         f"({_pixels(labels.shape)} against {_pixels(tuple(image_shape))} pixels)")
    try:
        _image_kind(np.broadcast_to(np.uint8(0), image_shape), labels.shape)
    except ValueError as e:
        raise ValueError(f"{image_path}: {e}") from None
    try:
        check_seeds(labels)
    except ValueError as e:
        raise ValueError(f"{seeds_path}: {e}") from None


def _writer(path, array, colour):
    """Writes ``array`` in the format that the name ``path`` asks for, to whatever file it is given."""
    ext = os.path.splitext(path)[1].lower()
    return lambda file: write_image(file, array, format=ext, colour=colour)


def _common_options(parser):
    parser.add_argument("-a", type=int, choices=sorted(_METHOD_OF), required=True, metavar="1|2|3",
                        help="algorithm: 1 Kruskal, 2 power watershed q=2, 3 Prim")
    parser.add_argument("-g", action="store_true", help="reconstruct the weights geodesically first")
    parser.add_argument("--range", type=_range, default=None, metavar="LOW,HIGH|dtype",
                        help="values mapped to 0 and 255 (default: the image's minimum and maximum)")


def _drop_fringe_option(parser):
    parser.add_argument("--drop-fringe", action="store_true", help="colour seeds: leave the anti-aliased "
                        "fringe of soft strokes unseeded instead of refusing the file")


def _single(argv):
    parser = argparse.ArgumentParser(prog="python3 -m tarnfell", description=(
        "Segment IMAGE from SEEDS with tarnfell; files in PNG, TIFF (multi-page = volume), JPEG, .npy or "
        "PGM/PPM, told apart by their first bytes. 'python3 -m tarnfell batch --help' for batches, "
        "'python3 -m tarnfell chunked --help' for images too big for memory, "
        "'python3 -m tarnfell paint --help' for the seed painter in a browser."))
    _common_options(parser)
    parser.add_argument("-i", required=True, metavar="IMAGE", help="the image")
    seeds = parser.add_mutually_exclusive_group(required=True)
    seeds.add_argument("-s", metavar="SEEDS", help="grey seeds: above 155 label 1, 99 or below label 2")
    seeds.add_argument("-m", metavar="SEEDS", help="label values (0 = no seed), or one colour a label")
    parser.add_argument("-o", required=True, metavar="LABELS", help="the labels: .png (2-D), .tif, .npy, .pgm")
    parser.add_argument("--proba", metavar="FILE", help="-a 2: the probability of the lowest label, "
                        ".tif/.npy float32 or .png/.pgm with 255 = 1")
    parser.add_argument("--overlay", metavar="FILE", help="2-D: the image with the boundaries painted")
    _drop_fringe_option(parser)
    args = parser.parse_args(argv)
    _check_name("-o", args.o, _LABEL_FORMATS)
    if args.proba is not None:
        if args.a != 2:
            raise ValueError(f"--proba needs -a 2 (the power watershed); got -a {args.a}")
        _check_name("--proba", args.proba, _PROBA_FORMATS)
    if args.overlay is not None:
        _check_name("--overlay", args.overlay, WRITE_FORMATS)

    image = read_image(args.i)
    labels, notes = read_seeds(args.s or args.m, image, "two" if args.s else "labels", args.drop_fringe)
    for line in notes:
        print(line)
    _check_inputs(args.i, image.shape, args.s or args.m, labels)
    _check_2d_only("-o", args.o, labels.shape)
    if args.proba is not None:
        _check_2d_only("--proba", args.proba, labels.shape)
    if args.overlay is not None and labels.ndim != 2:
        raise ValueError(f"--overlay {args.overlay}: the image is a volume of shape {image.shape}; only 2-D images have an overlay")
    named = [(option, name) for option, name in (("-o", args.o), ("--proba", args.proba), ("--overlay", args.overlay))
             if name is not None]
    targets = _outputs.plan(named)
    result = segment(image, labels, method=_METHOD_OF[args.a], geodesic=args.g, in_range=args.range)
    writers = [_writer(args.o, result.labels, False)]
    if args.proba is not None:
        p = result.probability
        if os.path.splitext(args.proba)[1].lower() in (".png", ".pgm"):
            p = np.rint(p * np.float32(255)).astype(np.uint8)  # exact: 255 p is the program's integer
        writers.append(_writer(args.proba, p, False))
    if args.overlay is not None:
        writers.append(_writer(args.overlay, result.boundaries, True))
    _outputs.write_all(targets, writers)
    print(f"Computation time : {result.seconds:.6f} seconds elapsed")
    return 0


# One field of a list's record: a quoted name, exact ("" for a quote, line
# ends kept), or a bare name without its surrounding blanks; then a comma or
# the end of the record.
_FIELD = re.compile(r'[ \t]*(?:"((?:[^"]|"")*)"[ \t]*|([^,"\r\n]*))(,|\Z)')


def _fields(line):
    """The fields of one record of a list, or None when its quotes are not closed or stray."""
    fields, pos = [], 0
    while True:
        m = _FIELD.match(line, pos)
        if m is None:
            return None
        quoted, bare, comma = m.groups()
        fields.append(quoted.replace('""', '"') if quoted is not None else bare.strip())
        if not comma:
            return fields
        pos = m.end()


def _records(f):
    """The (first line number, text) of each record of a list: a quoted name may span lines."""
    start, text = None, ""
    for number, line in enumerate(f, 1):
        if start is None and (not line.strip() or line.lstrip().startswith("#")):
            yield number, line.rstrip("\r\n")  # blank or a comment, whatever quotes it holds
            continue
        start, text = (number, line) if start is None else (start, text + line)
        if text.count('"') % 2 == 0:  # every quote closed
            yield start, text.rstrip("\r\n")
            start, text = None, ""
    if start is not None:
        yield start, text.rstrip("\r\n")  # a quote never closed: refused as a bad line


def list_lines(path):
    """The (line number, image, seeds) of every pair of a CSV list, names as :func:`read_list` gives them.

    The line number is that of the pair's first line.
    """
    folder = os.path.dirname(os.path.abspath(path))
    pairs = []
    header_seen = False
    with open(path, newline="") as f:
        for number, line in _records(f):
            if not line.strip(" \t,") or line.lstrip().startswith("#"):
                continue
            fields = _fields(line)
            if not header_seen:
                header_seen = True
                if fields is not None and [field.lower() for field in fields] == ["image", "seeds"]:
                    continue
            if fields is None or len(fields) != 2 or not all(fields):
                raise ValueError(f"{path} line {number}: {line!r}; expected image,seeds")
            pairs.append((number,) + tuple(os.path.join(folder, field) for field in fields))
    if not pairs:
        raise ValueError(f"{path}: lists no image; expected lines image,seeds")
    return pairs


def read_list(path):
    """The (image, seeds) pairs of a CSV list, relative names taken from the list's folder.

    Blank lines, lines starting with "#" and a header line "image,seeds" (the
    first line that is neither) are passed over. A name in double quotes is
    taken exactly, blanks, commas and line ends included (``""`` for a
    quote); a bare name loses the blanks around it. Errors name the line of
    the file where the pair starts.

    Examples
    --------
    >>> import tempfile
    >>> folder = tempfile.TemporaryDirectory()
    >>> name = os.path.join(folder.name, "list.csv")
    >>> _ = open(name, "w").write("# cells\\nimage,seeds\\ncells/a.png, cells/a_seeds.png\\n")
    >>> [os.path.relpath(p, folder.name) for p in read_list(name)[0]]
    ['cells/a.png', 'cells/a_seeds.png']
    """
    return [(image, seeds) for _, image, seeds in list_lines(path)]


class _PairError(ValueError):
    """A pair of a batch's list that failed (the message names the line and the file)."""


def _check_pair(image_path, seeds_path, rule, output, drop_fringe=False):
    """Why one pair of a batch cannot be segmented into ``output``, or None; reads the seeds, not the image."""
    try:
        shape = image_shape(image_path)
        # notes come with the run
        labels, _ = read_seeds(seeds_path, np.broadcast_to(np.uint8(0), shape), rule, drop_fringe)
        _check_inputs(image_path, shape, seeds_path, labels)
        _check_2d_only("output", output, labels.shape)
    except (ValueError, OSError) as e:
        return str(e)
    return None


def _batch(argv):
    parser = argparse.ArgumentParser(prog="python3 -m tarnfell batch", description=(
        "Segment every image,seeds pair of the CSV file LIST; the labels of IMAGE go to DIR/<IMAGE's "
        "name>.<format>. Every pair is checked first; a bad one stops the batch before anything is "
        "written, unless --keep-going. A local process pool by default, an existing Dask cluster with "
        "--scheduler."))
    _common_options(parser)
    rule = parser.add_mutually_exclusive_group(required=True)
    rule.add_argument("-s", action="store_const", dest="rule", const="two", help="seeds by the two-label rule")
    rule.add_argument("-m", action="store_const", dest="rule", const="labels", help="seeds are label values")
    parser.add_argument("list", metavar="LIST", help="CSV file of image,seeds lines")
    parser.add_argument("--out", required=True, metavar="DIR", help="folder for the labels")
    parser.add_argument("--jobs", type=int, default=None, metavar="N", help="local processes (default: all CPUs)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://host:8786")
    parser.add_argument("--format", default="tif", choices=[f[1:] for f in _LABEL_FORMATS],
                        help="labels' file format (default tif)")
    parser.add_argument("--keep-going", action="store_true",
                        help="run the pairs that pass the checks, list the others at the end (status 1)")
    _drop_fringe_option(parser)
    args = parser.parse_args(argv)
    pairs = list_lines(args.list)
    outputs = [os.path.join(args.out, os.path.splitext(os.path.basename(image))[0] + "." + args.format)
               for _, image, _ in pairs]
    clash = {o for o in outputs if outputs.count(o) > 1}
    if clash:
        raise ValueError(f"{args.list}: several images would write {sorted(clash)[0]}; give the images different names")
    inputs = [("the list", args.list)] + [(f"line {number}'s {what}", name) for number, image, seeds in pairs
                                          for what, name in (("image", image), ("seeds", seeds))]
    _outputs.check_distinct([("output", o) for o in outputs], inputs)

    failed = {}  # line number -> why
    for (number, image_path, seeds_path), output in zip(pairs, outputs):
        why = _check_pair(image_path, seeds_path, args.rule, output, args.drop_fringe)
        if why is not None:
            failed[number] = why
    if failed and not args.keep_going:
        for number, why in failed.items():
            print(f"tarnfell: error: {args.list} line {number}: {why}", file=sys.stderr)
        raise ValueError(f"{args.list}: {len(failed)} of {len(pairs)} pairs cannot be segmented; nothing was "
                         "written (--keep-going runs the others)")
    good = [(pair, output) for pair, output in zip(pairs, outputs) if pair[0] not in failed]
    if good:
        os.makedirs(args.out, exist_ok=True)
    targets = _outputs.plan([("output", output) for _, output in good])
    submitted = []  # the pairs handed to the pool, in order

    def jobs():
        for (number, image_path, seeds_path), target in zip((pair for pair, _ in good), targets):
            try:
                image = read_image(image_path)
                with contextlib.redirect_stderr(StringIO()):  # its warnings came with the checks
                    labels, notes = read_seeds(seeds_path, image, args.rule, args.drop_fringe)
                _check_inputs(image_path, image.shape, seeds_path, labels)
            except (ValueError, OSError) as e:
                if not args.keep_going:
                    raise _PairError(f"{args.list} line {number}: {e}") from e
                failed[number] = str(e)
                continue
            for line in notes:
                print(line)
            submitted.append((number, image_path, target))
            yield image, labels

    results = iter_segment_many(jobs(), method=_METHOD_OF[args.a], geodesic=args.g, in_range=args.range,
                                workers=args.jobs, scheduler=args.scheduler, return_exceptions=args.keep_going)
    while True:
        try:
            result = next(results)
        except StopIteration:
            break
        except _PairError:
            raise
        except (ValueError, TarnfellError, OSError) as e:  # the job of the first pair still awaited
            number, image_path, _ = submitted[0]
            raise _PairError(f"{args.list} line {number}: {image_path}: {e}") from e
        number, image_path, target = submitted.pop(0)
        if isinstance(result, Exception):  # with --keep-going, a job's failure in its place
            failed[number] = f"{image_path}: {result}"
            continue
        try:
            _outputs.write_all([target], [_writer(target.name, result.labels, False)])
        except _outputs.OutputError as e:
            if not args.keep_going:
                raise _PairError(f"{args.list} line {number}: {e}") from e
            failed[number] = str(e)
            continue
        print(f"{image_path} -> {target.name} ({result.seconds:.6f} s)")
    if failed:
        for number in sorted(failed):
            print(f"tarnfell: error: {args.list} line {number}: {failed[number]}", file=sys.stderr)
        print(f"tarnfell: error: {len(failed)} of {len(pairs)} pairs of {args.list} failed; "
              f"{len(pairs) - len(failed)} were written", file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    """Run the command line; returns the exit status (0, 1 for a refusal or failure, 2 for usage)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv[:1] == ["batch"]:
            return _batch(argv[1:])
        if argv[:1] == ["chunked"]:
            from .chunked import main as chunked

            return chunked(argv[1:])
        if argv[:1] == ["paint"]:
            from .paint import main as paint

            return paint(argv[1:])
        return _single(argv)
    except (ValueError, TarnfellError, OSError) as e:
        print(f"tarnfell: error: {e}", file=sys.stderr)
        return 1
    except BrokenProcessPool as e:
        print(f"tarnfell: error: a worker process of the batch ended unexpectedly (killed, or out of memory): {e}",
              file=sys.stderr)
        return 1
