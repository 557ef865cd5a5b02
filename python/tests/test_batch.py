"""segment_many: a local process pool and a real local Dask cluster give the same results."""

import subprocess
import sys

import numpy as np
import pytest
import tifffile

import tarnfell
from conftest import colour_scene, scene, scene_seeds
from test_cli import batch_files

distributed = pytest.importorskip("distributed")


def jobs():
    shapes = [(24, 30), (4, 12, 14), (20, 26)]
    out = []
    for i in range(6):
        shape = shapes[i % 3]
        image = colour_scene(shape, i) if i % 3 == 2 else scene(shape, i)
        out.append((image, scene_seeds(shape, (5, 6, 250)).astype(np.uint8)))
    return out


@pytest.fixture(scope="module")
def cluster():
    # Two worker processes, one thread each, on this machine only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  host="127.0.0.1") as local:
        yield local


def same(results, others):
    assert len(results) == len(others)
    for one, other in zip(results, others):
        np.testing.assert_array_equal(one.labels, other.labels)
        np.testing.assert_array_equal(one.probability, other.probability)


@pytest.mark.parametrize("method", ["kruskal", "power"])
def test_pool_and_cluster_give_the_results_of_single_calls(cluster, method):
    work = jobs()
    single = [tarnfell.segment(image, seeds, method=method) for image, seeds in work]
    pool = tarnfell.segment_many(work, method=method, workers=3)
    on_cluster = tarnfell.segment_many(work, method=method, scheduler=cluster.scheduler_address)
    same(pool, single)
    same(on_cluster, single)


def test_a_client_can_be_given_too(cluster):
    work = jobs()[:2]
    with distributed.Client(cluster) as client:
        assert len(tarnfell.batch.check_workers(client)) == 2
        same(tarnfell.segment_many(work, scheduler=client), [tarnfell.segment(*job) for job in work])
        assert client.status == "running", "a client given by the caller is the caller's to close"


def test_workers_that_cannot_run_tarnfell_are_named():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  host="127.0.0.1", env={"TARNFELL_BIN": "/nonexistent/tarnfell"}) as broken:
        with pytest.raises(tarnfell.TarnfellError, match=r"1 of 1 Dask workers cannot run tarnfell .*nonexistent"):
            tarnfell.segment_many(jobs()[:1], scheduler=broken.scheduler_address)


def test_batch_command_on_the_cluster_equals_the_pool(cluster, tmp_path):
    batch_files(tmp_path)
    for where in (["--jobs", "2"], ["--scheduler", cluster.scheduler_address]):
        out = tmp_path / where[0].strip("-")
        done = subprocess.run([sys.executable, "-m", "tarnfell", "batch", "-a", "2", "-g", "-m",
                               str(tmp_path / "list.csv"), "--out", str(out), *where], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    names = sorted(p.name for p in (tmp_path / "jobs").iterdir())
    assert names == sorted(p.name for p in (tmp_path / "scheduler").iterdir()) and names
    for name in names:
        np.testing.assert_array_equal(tifffile.imread(tmp_path / "jobs" / name), tifffile.imread(tmp_path / "scheduler" / name))


@pytest.mark.parametrize("where", ["pool", "cluster"])
def test_failed_jobs_can_be_returned_in_their_place(cluster, where):
    work = jobs()[:3]
    work[1] = (work[1][0], np.ones_like(work[1][1]))  # one label: refused by the job
    place = {"workers": 2} if where == "pool" else {"scheduler": cluster.scheduler_address}
    results = list(tarnfell.batch.iter_segment_many(work, return_exceptions=True, **place))
    assert isinstance(results[1], ValueError) and "only label 1" in str(results[1])
    same([results[0], results[2]], [tarnfell.segment(*work[0]), tarnfell.segment(*work[2])])
    with pytest.raises(ValueError, match="only label 1"):
        list(tarnfell.batch.iter_segment_many(work[:2], **place))  # no job left running after the failure
