"""Many segmentations at once: a local process pool, or an existing Dask cluster."""

import concurrent.futures
import multiprocessing
import os
import signal

from . import _program
from ._program import check_cluster_programs
from ._segment import segment

__all__ = ["segment_many", "iter_segment_many", "check_workers"]


def _end_worker(signum, frame):
    """SIGTERM to a pool worker: its run of the program is ended and its folder removed, then it exits."""
    _program.end_children()
    os._exit(128 + signum)


def _start_worker():
    # The worker is a process of the pool's own, whose signals nobody else set.
    signal.signal(signal.SIGTERM, _end_worker)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C reaches the whole group: the caller decides


def _end_pool(pool):
    """Ends a pool whose caller is leaving early: no new job, and the running ones ended, folders removed."""
    workers = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for worker in workers:
        if worker.is_alive():
            worker.terminate()
    for worker in workers:
        worker.join(timeout=10)
        if worker.is_alive():
            worker.kill()
            worker.join()


def _job(image, seeds, method, geodesic, in_range):
    return segment(image, seeds, method=method, geodesic=geodesic, in_range=in_range)


def check_workers(client):
    """Make sure every worker of a Dask cluster can run tarnfell.

    Returns the program's path on each worker, keyed by worker address.

    Raises
    ------
    TarnfellError
        The cluster has no worker, or a worker lacks the package or the program.
    """
    return check_cluster_programs(client, "find_program", "tarnfell", "program", "TARNFELL_BIN")


def iter_segment_many(jobs, method="kruskal", geodesic=False, in_range=None, workers=None,
                      scheduler=None, return_exceptions=False):
    """Like :func:`segment_many`, but yields each result, in job order, as soon as it is known.

    With ``return_exceptions``, a job that fails yields its exception in place
    of its result, and the others go on.
    """
    jobs = iter(jobs)
    options = (method, geodesic, in_range)

    def outcome(future):
        if not return_exceptions:
            return future.result()
        try:
            return future.result()
        except Exception as e:  # noqa: BLE001 - handed to the caller as the job's result
            return e

    if scheduler is not None:
        from distributed import Client

        client = scheduler if isinstance(scheduler, Client) else Client(scheduler)
        try:
            check_workers(client)
            futures = [client.submit(_job, image, seeds, *options, pure=False) for image, seeds in jobs]
            for future in futures:
                yield outcome(future)
        finally:
            if client is not scheduler:
                client.close()
        return
    # spawn, not fork: the caller may hold threads (a Dask client, a GUI) that
    # a forked child would inherit in a locked state.
    # Left early (a failure without return_exceptions, the caller's break, a
    # signal turned into an exception), the pool ends its running jobs rather
    # than waiting for them.
    context = multiprocessing.get_context("spawn")
    pool = concurrent.futures.ProcessPoolExecutor(workers or os.cpu_count(), mp_context=context,
                                                  initializer=_start_worker)
    finished = False
    try:
        futures = [pool.submit(_job, image, seeds, *options) for image, seeds in jobs]
        for future in futures:
            yield outcome(future)
        finished = True
    finally:
        if finished:
            pool.shutdown(wait=True)
        else:
            _end_pool(pool)


def segment_many(jobs, method="kruskal", geodesic=False, in_range=None, workers=None, scheduler=None):
    """Segment many (image, seeds) pairs in parallel.

    Parameters
    ----------
    jobs : iterable of (image, seeds)
        Each pair as :func:`tarnfell.segment` takes it.
    method, geodesic, in_range
        As for :func:`tarnfell.segment`, the same for every job.
    workers : int, optional
        Size of the local process pool (default: the number of processors).
    scheduler : str or distributed.Client, optional
        The address of an existing Dask scheduler (``"tcp://host:8786"``), or
        a client: the jobs then run on its workers, each of which must have
        the package and the program installed (checked first).

    Returns
    -------
    list of Result
        In the order of ``jobs``.

    Raises
    ------
    ValueError, TarnfellError
        The first failure of a job, as :func:`tarnfell.segment` raises it; or
        a worker of the cluster that cannot run tarnfell.

    Examples
    --------
    >>> import numpy as np, tarnfell
    >>> image = np.zeros((4, 6), np.uint8); image[:, 3:] = 200
    >>> seeds = np.zeros((4, 6), np.uint8); seeds[:, 0] = 1; seeds[:, 5] = 2
    >>> [r.labels[0, 3] for r in tarnfell.segment_many([(image, seeds)] * 3, workers=2)]
    [2, 2, 2]
    """
    return list(iter_segment_many(jobs, method, geodesic, in_range, workers, scheduler))
