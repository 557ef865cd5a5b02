#!/usr/bin/python3
"""Benchmark of tarnfell against the tree before it, its floor and the peers a
user would pick instead.

    bench.py --bin BUILD/tarnfell [--before BEFORE/tarnfell] [--floor BUILD/floor] [--latency BUILD/latency]
             [--work DIR] [--runs N] [--big-runs N] [--huge-runs N] [--before-runs N] [--rw-mode MODE]
             [--no-warm-up] [--quick] [--only NAME]... [--report-only]

Makes the inputs (make_inputs.py), runs tarnfell -a 1, 2, 3 with and without
-g on every image with two-label (-s) seeds and, on the 1 and 4 MP images and
the 128^3 volume, four-label (-m) seeds. Each case runs with the tree before
too, the two alternating, and every output of the two (mask, proba.pgm,
overlay, standard output with the computation time masked, standard error) is
compared byte for byte. Per image and seeds the floor (floor.cpp: the same
phases as tight loops) runs as well, its mask checked against -a 1's, then the
peers (peers.py) on the same files. The random walker runs in the solver mode
that is fastest at 1 MP, measured first among those scikit-image offers here.
Prints a table of medians: the program's own computation time (its
"Computation time" line), the tree before's and the speed-up, whether the
outputs are identical, the wall time of the whole process, its peak resident
memory and that memory per edge of the pixel graph, the ratio to the floor and
to the peers. It then checks the targets, writes bench/plot.png and replaces
the generated part of bench/RESULTS.md. Raw figures go to WORK/results.json.
The exit status is 3 when any case's outputs differ from the tree before's
(after the table and the files are written).
"""
import argparse
import hashlib
import importlib.util
import json
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = ("16MP",)  # images that get fewer runs (--big-runs)
HUGE = ("256^3",)  # images that run once by default (--huge-runs)
TIME_RE = re.compile(rb"Computation time : ([0-9.]+) seconds elapsed")
PHASES_RE = re.compile(rb"Phases : (.*) seconds")
PEER_LABELS = {
    "cv2_watershed": "OpenCV watershed",
    "skimage_watershed": "skimage watershed",
    "skimage_random_walker": "skimage random walker",
}
# The random walker's solvers: bf (a direct solve) runs at 1 MP only,
# cg_mg only where pyamg can be imported.
RW_MODES = ("cg", "cg_j", "cg_mg", "bf")


def make_inputs(work):
    """Makes (or finds up to date) the inputs in their own process and returns
    their index. A child's peak resident set as the kernel reports it starts
    from the size of the process that started it, so this process stays
    small: no numpy here, and the inputs' arrays live and die elsewhere."""
    subprocess.run([sys.executable, os.path.join(HERE, "make_inputs.py"), work], check=True)
    with open(os.path.join(work, "inputs.json")) as f:
        return json.load(f)


def own_peak_rss():
    """This process's peak resident set in bytes: no child's figure is below it."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure(cmd, cwd):
    """Runs cmd in cwd; returns (stdout bytes, wall seconds, peak RSS bytes).
    Standard output and error are kept in cwd (stdout.txt, stderr.txt). A
    failing run ends the benchmark with its standard error."""
    out_path, err_path = os.path.join(cwd, "stdout.txt"), os.path.join(cwd, "stderr.txt")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        stdout = f.read()
    if proc.returncode != 0:
        with open(err_path, "rb") as f:
            stderr = f.read()
        raise RuntimeError(f"{' '.join(cmd)} ended with {proc.returncode}: {stderr.decode()[-500:]}")
    return stdout, wall, usage.ru_maxrss * 1024


def pnm_body(path):
    """The pixel bytes of a raw P5 file (after the magic, comments, size and
    maximum lines)."""
    with open(path, "rb") as f:
        data = f.read()
    lines, pos = 0, 0
    while lines < 3 or data[pos : pos + 1] == b"#":
        if data[pos : pos + 1] != b"#":
            lines += 1
        pos = data.index(b"\n", pos) + 1
    return data[pos:]


def mask_label1(path):
    """Share of pixels with label 1 (value 0) in a raw P5 mask."""
    body = pnm_body(path)
    return body.count(0) / max(len(body), 1)


def fresh_dir(path):
    """An empty folder, so that no file of an earlier case can stand in for a
    missing one."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def median_of(samples):
    med = {k: statistics.median(s[k] for s in samples) for k in ("time", "wall", "rss")}
    med["runs"] = len(samples)
    med["samples"] = samples
    return med


def run_case(cmd, cwd, runs, parse_time):
    """Runs cmd runs times in a fresh cwd; returns the medians and the raw samples."""
    fresh_dir(cwd)
    samples = []
    for _ in range(runs):
        stdout, wall, rss = measure(cmd, cwd)
        samples.append({"time": parse_time(stdout), "wall": wall, "rss": rss})
    return median_of(samples)


def masked(name, data):
    """A file's bytes for the comparison: the computation time of standard
    output, which differs from run to run, is replaced by a fixed word."""
    return TIME_RE.sub(b"Computation time : TIME seconds elapsed", data) if name == "stdout.txt" else data


def differing_outputs(dir_a, dir_b):
    """The names of the files that are not byte-identical between the two
    folders (a file present in only one of them counts as differing)."""
    names = sorted(set(os.listdir(dir_a)) | set(os.listdir(dir_b)))
    out = []
    for name in names:
        pa, pb = os.path.join(dir_a, name), os.path.join(dir_b, name)
        if not (os.path.isfile(pa) and os.path.isfile(pb)):
            out.append(name)
            continue
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            if masked(name, fa.read()) != masked(name, fb.read()):
                out.append(name)
    return out


def tarnfell_time(stdout):
    m = TIME_RE.search(stdout)
    if not m:
        raise RuntimeError("no computation time in: " + stdout.decode()[-300:])
    return float(m.group(1))


def peer_time(stdout):
    return json.loads(stdout.decode().strip().splitlines()[-1])["seconds"]


def floor_phases(stdout):
    """The floor's per-phase processor times, as a dict of seconds."""
    m = PHASES_RE.search(stdout)
    if not m:
        return {}
    return {k: float(v) for k, v in (p.strip().split(" ") for p in m.group(1).decode().split(","))}


def plan(index, quick):
    """The cases in running order: per image and seed rule, tarnfell's six
    runs, the floor, then the peers. Four-label seeds run on the smaller
    images only."""
    cases = []
    for img in index["images"]:
        for rule in ("2", "m"):
            if rule == "m" and (quick or img["name"] in BIG + HUGE):
                continue
            seeds = img["seeds2"] if rule == "2" else img["seeds4"]
            for algo in (1, 2, 3):
                for geod in (False, True):
                    if not (quick and geod):
                        cases.append({"img": img, "rule": rule, "seeds": seeds, "algo": algo, "geod": geod})
            cases.append({"img": img, "rule": rule, "seeds": seeds, "floor": True})
            tools = ["cv2_watershed"] if img["kind"] == "colour" else ["skimage_watershed"]
            if img["kind"] != "colour" and random_walker_wanted(img, rule):
                tools.append("skimage_random_walker")
            for tool in tools:
                cases.append({"img": img, "rule": rule, "seeds": seeds, "tool": tool})
    return cases


def random_walker_wanted(img, rule):
    """The random walker takes minutes beyond 4 megapixels: it runs on the
    1 and 4 MP grey images and the 128^3 volume, with two-label seeds only
    except on the 1 MP image (the target's case)."""
    if img["name"] == "1MP":
        return True
    return img["name"] in ("4MP", "128^3") and rule == "2"


def runs_for(img, tool, args):
    if tool == "skimage_random_walker" and img["name"] != "1MP":
        return 1
    if img["name"] in HUGE:
        return args.huge_runs
    return args.big_runs if img["name"] in BIG else args.runs


def algo_label(algo, geod):
    return f"-a {algo}" + (" -g" if geod else "")


def peer_label(tool, mode=None):
    return PEER_LABELS[tool] + (f" ({mode})" if mode else "")


def rw_modes_here():
    """The random walker's modes that can run here: cg_mg needs pyamg."""
    return [m for m in RW_MODES if m != "cg_mg" or importlib.util.find_spec("pyamg") is not None]


def probe_rw_modes(work, index):
    """Times the random walker once in each mode available on the 1 MP grey
    image with two-label seeds; returns the rows (fastest first) or None when
    that image is not part of the run."""
    img = next((i for i in index["images"] if i["kind"] == "grey" and i["name"] == "1MP"), None)
    if img is None:
        return None
    rows = []
    for mode in rw_modes_here():
        print(f"[probe] grey 1MP seeds 2: skimage random walker mode {mode} x1", flush=True)
        cmd = [sys.executable, os.path.join(HERE, "peers.py"), "skimage_random_walker",
               os.path.join(work, img["image"]), os.path.join(work, img["seeds2"]), "2", mode]
        med = run_case(cmd, os.path.join(work, "out", "probe"), 1, peer_time)
        rows.append({"mode": mode, "time": med["time"], "wall": med["wall"], "rss": med["rss"]})
    rows.sort(key=lambda r: r["time"])
    return rows


def case_groups(cases):
    """The cases of the plan in groups of one image and seed rule, in order."""
    groups = []
    for case in cases:
        key = (case["img"]["kind"], case["img"]["name"], case["rule"])
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        groups[-1][1].append(case)
    return [g for _, g in groups]


# Beyond this wall time a run goes without its warm-up run: the start's cost
# (below a second) is then a few per cent of it at most.
WARM_UP_LIMIT = 30.0


def run_once(cmd, cwd, samples, parse_time, warm):
    """One timed run of cmd, after one untimed run of the same command when
    warm is a dict (the command's last wall time is kept in it).

    On this machine (a virtual machine whose host takes back the memory a
    process frees, a few seconds later) a process that starts after other
    programs have freed their memory pays for the first touch of each page
    again: up to half a second of system time in a run of a few hundred
    megabytes, on whichever program happens to come next. A run of the same
    command just before the timed one leaves the memory it needs backed, for
    every program alike (peers included), so the timed run measures the
    program and not the host. Touching as much memory in another process does
    not do the same; running the command itself does."""
    key = tuple(cmd)
    if warm is not None and warm.get(key, 0.0) <= WARM_UP_LIMIT:
        _, warm[key], _ = measure(cmd, cwd)
    stdout, wall, rss = measure(cmd, cwd)
    if warm is not None:
        warm[key] = wall
    samples.append({"time": parse_time(stdout), "wall": wall, "rss": rss})


# The time per edge from 1 to 16 MP of these modes (kind, algorithm; two-label
# seeds, no -g) is a target of its own: see run_growth.
GROWTH_CASES = (("grey", 3), ("colour", 3), ("colour", 1))


def run_growth(args, index, work, warm):
    """Times each growth case's 1 and 16 MP runs by turns, in rounds (which of
    the two goes first alternates), so that both share the same minutes.

    The table's rows of the two sizes come from groups made up to an hour
    apart, and the machine's speed drifts over such times (a run that began
    with a memory latency of 133 ns ended at 314 ns): a ratio of those rows
    measures the drift as much as the program. Returns one entry per case
    whose two images are in the index."""
    images = {(i["kind"], i["name"]): i for i in index["images"]}
    entries = []
    for kind, algo in GROWTH_CASES:
        small, big = images.get((kind, "1MP")), images.get((kind, "16MP"))
        if not (small and big):
            continue
        sides = []
        for img in (small, big):
            cmd = [os.path.abspath(args.bin), "-a", str(algo), "-i", os.path.join(work, img["image"]),
                   "-s", os.path.join(work, img["seeds2"])]
            sides.append((img, cmd, fresh_dir(os.path.join(work, "out", f"growth-{img['name']}")), []))
        for r in range(args.growth_runs):
            print(f"[growth] {kind} {algo_label(algo, False)}, 1 and 16 MP by turns: round {r + 1}/{args.growth_runs}",
                  flush=True)
            for img, cmd, cwd, samples in (sides if r % 2 == 0 else sides[::-1]):
                run_once(cmd, cwd, samples, tarnfell_time, warm)
        entry = {"kind": kind, "algo": algo}
        for key, (img, _, cwd, samples) in zip(("small", "big"), sides):
            med = median_of(samples)
            entry[key] = {"name": img["name"], "edges": img["edges"], "time": med["time"], "runs": med["runs"],
                          "samples": samples}
            shutil.rmtree(cwd, ignore_errors=True)
        a, b = (entry[k]["time"] / entry[k]["edges"] for k in ("small", "big"))
        print(f"[growth] {kind} {algo_label(algo, False)}: {a * 1e9:.1f} ns to {b * 1e9:.1f} ns per edge, "
              f"{100 * (b / a - 1):+.1f}%", flush=True)
        entries.append(entry)
    return entries


def run_all(args, index):
    """Runs the plan one group (an image and its seeds) at a time, in rounds:
    each round runs every case of the group once (tarnfell and the tree before
    back to back, taking turns going first), until each case has had its runs.
    So the programs compared on an image share the same minutes of the machine,
    and a stretch of slow minutes falls on all of them. Every timed run follows
    an untimed run of the same command (see run_once) unless --no-warm-up."""
    cases = [] if args.growth_only else plan(index, args.quick)
    work = os.path.abspath(args.work)
    out = os.path.join(work, "out")
    results = {"tarnfell": [], "peers": [], "floor": [], "before_rev": args.before_rev if args.before else None,
               "warm_up": not args.no_warm_up}
    # The mode of the random walker: the fastest at 1 MP; beyond 1 MP the
    # fastest iterative one (bf's direct solve takes gigabytes there).
    if args.rw_mode:
        results["rw_mode"], results["rw_probe"] = args.rw_mode, None
    elif any(c.get("tool") == "skimage_random_walker" for c in cases):
        probe = probe_rw_modes(work, index)
        results["rw_probe"] = probe
        results["rw_mode"] = probe[0]["mode"] if probe else "cg_j"
    results["rw_mode_big"] = results.get("rw_mode", "cg_j")
    if results["rw_mode_big"] == "bf":
        results["rw_mode_big"] = next((p["mode"] for p in results.get("rw_probe") or [] if p["mode"] != "bf"), "cg_j")
    warm = None if args.no_warm_up else {}
    a1_masks = {}  # (kind, name, rule) -> digest of -a 1's mask, for the floor's check
    cases = [c for c in cases if "floor" not in c or args.floor]
    total = len(cases)
    n = 0
    groups = case_groups(cases)
    for g, group in enumerate(groups, 1):
        img, rule = group[0]["img"], group[0]["rule"]
        image, seeds = os.path.join(work, img["image"]), os.path.join(work, group[0]["seeds"])
        seed_opt = "-s" if rule == "2" else "-m"
        jobs = []
        for k, case in enumerate(group):
            cwd = fresh_dir(os.path.join(out, f"case{k}"))
            job = {"case": case, "cwd": cwd, "samples": []}
            if "tool" in case:
                tool, mode = case["tool"], None
                cmd = [sys.executable, os.path.join(HERE, "peers.py"), tool, image, seeds, rule]
                if tool == "skimage_random_walker":
                    mode = results["rw_mode"] if img["name"] == "1MP" else results["rw_mode_big"]
                    cmd.append(mode)
                job.update(cmd=cmd, mode=mode, runs=runs_for(img, tool, args), parse=peer_time)
            elif "floor" in case:
                cmd = [os.path.abspath(args.floor), "-i", image, seed_opt, seeds, "-o", "floor_mask.pgm"]
                job.update(cmd=cmd, runs=runs_for(img, "", args), parse=tarnfell_time)
            else:
                opts = ["-a", str(case["algo"]), "-i", image, seed_opt, seeds] + (["-g"] if case["geod"] else [])
                runs = runs_for(img, "", args)
                job.update(cmd=[os.path.abspath(args.bin)] + opts, runs=runs, parse=tarnfell_time)
                if args.before:
                    job.update(cmd_old=[os.path.abspath(args.before)] + opts, samples_old=[],
                               cwd_old=fresh_dir(os.path.join(out, f"case{k}-before")),
                               runs_old=min(runs, args.before_runs) if args.before_runs else runs)
            jobs.append(job)
        rounds = max(max(j["runs"], j.get("runs_old", 0)) for j in jobs)
        for r in range(rounds):
            print(f"[group {g}/{len(groups)}] {img['kind']} {img['name']} seeds {rule}: round {r + 1}/{rounds}",
                  flush=True)
            for k, job in enumerate(jobs):
                sides = [(job["cmd"], job["cwd"], job["samples"], job["runs"])]
                if "cmd_old" in job:
                    sides.append((job["cmd_old"], job["cwd_old"], job["samples_old"], job["runs_old"]))
                    if (r + k) % 2:
                        sides.reverse()
                for cmd, cwd, samples, runs in sides:
                    if r < runs:
                        run_once(cmd, cwd, samples, job["parse"], warm)
        for job in jobs:
            n += 1
            case, cwd = job["case"], job["cwd"]
            base = {"kind": img["kind"], "name": img["name"], "rule": rule, "edges": img["edges"],
                    "pixels": img["pixels"]}
            med = median_of(job["samples"])
            if "tool" in case:
                tool, mode = case["tool"], job["mode"]
                print(f"[{n}/{total}] {img['kind']} {img['name']} seeds {rule}: {peer_label(tool, mode)} "
                      f"x{med['runs']}: {med['time']:.3f} s", flush=True)
                with open(os.path.join(cwd, "stdout.txt"), "rb") as f:
                    label1 = json.loads(f.read().decode().strip().splitlines()[-1])["label1"]
                results["peers"].append({**base, "label": peer_label(tool, mode), "tool": tool, "mode": mode,
                                         "label1": label1, **med})
            elif "floor" in case:
                print(f"[{n}/{total}] {img['kind']} {img['name']} seeds {rule}: floor x{med['runs']}: "
                      f"{med['time']:.3f} s", flush=True)
                with open(os.path.join(cwd, "stdout.txt"), "rb") as f:
                    phases = floor_phases(f.read())
                digest = hashlib.sha256(pnm_body(os.path.join(cwd, "floor_mask.pgm"))).hexdigest()
                agrees = a1_masks.get((img["kind"], img["name"], rule))
                results["floor"].append({**base, "label": "floor", "phases": phases,
                                         "label1": mask_label1(os.path.join(cwd, "floor_mask.pgm")),
                                         "same_as_a1": None if agrees is None else agrees == digest, **med})
            else:
                algo, geod = case["algo"], case["geod"]
                label = algo_label(algo, geod)
                row = {**base, "label": label, "algo": algo, "geod": geod}
                line = f"[{n}/{total}] {img['kind']} {img['name']} seeds {rule}: {label} x{med['runs']}"
                if "cmd_old" in job:
                    old = median_of(job["samples_old"])
                    diff = differing_outputs(cwd, job["cwd_old"])
                    row.update(before={k: old[k] for k in ("time", "wall", "rss", "runs", "samples")},
                               identical=not diff, differing=diff)
                    verdict = "identical" if not diff else "DIFFERENT: " + ", ".join(diff)
                    line += f", before x{old['runs']}: {med['time']:.3f} s against {old['time']:.3f} s, {verdict}"
                else:
                    line += f": {med['time']:.3f} s"
                print(line, flush=True)
                mask = os.path.join(cwd, "mask.pgm")
                if algo == 1 and not geod:
                    a1_masks[(img["kind"], img["name"], rule)] = hashlib.sha256(pnm_body(mask)).hexdigest()
                row.update(label1=mask_label1(mask), **med)
                results["tarnfell"].append(row)
        for job in jobs:
            shutil.rmtree(job["cwd"], ignore_errors=True)
            if "cwd_old" in job:
                shutil.rmtree(job["cwd_old"], ignore_errors=True)
    if args.growth_runs > 0 and not args.quick:
        results["growth"] = run_growth(args, index, work, warm)
    results["harness_rss"] = own_peak_rss()
    return results


def find(rows, **keys):
    for r in rows:
        if all(r.get(k) == v for k, v in keys.items()):
            return r
    return None


def fmt_time(t):
    return f"{t:.3f}" if t < 100 else f"{t:.0f}"


def group_keys(results):
    seen = []
    for r in results["tarnfell"] + results["floor"] + results["peers"]:
        key = (r["kind"], r["name"], r["rule"])
        if key not in seen:
            seen.append(key)
    return seen


def table(results):
    """The Markdown table: per image and seeds tarnfell's rows, the floor, the peers."""
    head = ("| image | seeds | program | computation (s) | before (s) | speed-up | outputs | wall (s) "
            "| peak RSS (MiB) | bytes/edge | runs | label 1 % | ÷ floor | peer ÷ -a 1 | peer ÷ -a 2 | peer ÷ -a 3 |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for kind, name, rule in group_keys(results):
        key = dict(kind=kind, name=name, rule=rule)
        fl = find(results["floor"], **key)
        rows = [r for r in results["tarnfell"] + results["floor"] + results["peers"]
                if (r["kind"], r["name"], r["rule"]) == (kind, name, rule)]
        for r in rows:
            ratios = ["", "", ""]
            before, speedup, outputs, runs = "", "", "", str(r["runs"])
            if "tool" in r:
                program = r["label"]
                for a in (1, 2, 3):
                    t = find(results["tarnfell"], **key, algo=a, geod=False)
                    if t:
                        ratios[a - 1] = f"{r['time'] / t['time']:.2f}"
            elif r["label"] == "floor":
                program = "floor (tight loops)"
                if r.get("same_as_a1") is not None:
                    outputs = "mask = -a 1's" if r["same_as_a1"] else "**mask ≠ -a 1's**"
            else:
                program = "tarnfell " + r["label"]
                if "before" in r:
                    before = fmt_time(r["before"]["time"])
                    speedup = f"{r['before']['time'] / r['time']:.2f}x"
                    outputs = "identical" if r["identical"] else "**DIFFERENT** (" + ", ".join(r["differing"]) + ")"
                    runs = f"{r['runs']} / {r['before']['runs']}"
            to_floor = f"{r['time'] / fl['time']:.1f}" if fl and r is not fl else ""
            seeds = "2 labels" if rule == "2" else "4 labels"
            lines.append(
                f"| {kind} {name} | {seeds} | {program} | {fmt_time(r['time'])} | {before} | {speedup} | {outputs} "
                f"| {fmt_time(r['wall'])} | {r['rss'] / 2**20:.0f} | {r['rss'] / r['edges']:.1f} | {runs} "
                f"| {100 * r['label1']:.1f} | {to_floor} | {' | '.join(ratios)} |"
            )
    return "\n".join(lines)


def case_name(r):
    return f"{r['kind']} {r['name']} {'2 labels' if r['rule'] == '2' else '4 labels'} {r['label']}"


def check_targets(results):
    """Each target of the issue: (text, measured, met or None when not measured)."""
    tf, peers = results["tarnfell"], results["peers"]
    rw = f"scikit-image's random walker (mode {results.get('rw_mode') or 'cg_j'}, the fastest at 1 MP)"
    rw_big = f"scikit-image's random walker (mode {results.get('rw_mode_big') or 'cg_j'})"
    out = []

    def ratio_target(text, kind, name, algo, tool, limit, faster):
        t = find(tf, kind=kind, name=name, rule="2", algo=algo, geod=False)
        p = find(peers, kind=kind, name=name, rule="2", tool=tool)
        if not (t and p):
            out.append((text, "not measured", None))
            return
        if faster:
            r = p["time"] / t["time"]
            out.append((text, f"tarnfell {t['time']:.3f} s, peer {p['time']:.3f} s: {r:.1f}x faster",
                        r >= limit if limit else r > 1))
        else:
            r = t["time"] / p["time"]
            out.append((text, f"tarnfell {t['time']:.3f} s, peer {p['time']:.3f} s: {r:.2f}x the peer", r <= limit))

    ratio_target("-a 1 on the 4 MP colour image: computation time at most 1.5x OpenCV's watershed",
                 "colour", "4MP", 1, "cv2_watershed", 1.5, False)
    ratio_target("-a 3 on the 4 MP colour image: at most 4x OpenCV's watershed",
                 "colour", "4MP", 3, "cv2_watershed", 4.0, False)
    ratio_target(f"-a 2 on the 1 MP grey image: at least 30x faster than {rw}",
                 "grey", "1MP", 2, "skimage_random_walker", 30.0, True)

    def speedups(rows):
        return [(r["before"]["time"] / r["time"], r) for r in rows if "before" in r]

    for algo in (1, 2, 3):
        ups = speedups([r for r in tf if r["algo"] == algo and r["geod"]])
        text = f"{algo_label(algo, True)}: at least 1.5x faster than the tree before on every case"
        if not ups:
            out.append((text, "not measured", None))
            continue
        low, r = min(ups, key=lambda u: u[0])
        mean = math.exp(statistics.mean(math.log(u) for u, _ in ups))
        out.append((text, f"lowest {low:.2f}x ({case_name(r)}), geometric mean {mean:.2f}x over {len(ups)} cases",
                    low >= 1.5))
    ups = speedups(tf)
    text = "No mode slower than the tree before: every case's speed-up at least 1"
    if ups:
        low, r = min(ups, key=lambda u: u[0])
        means = []
        for algo in (1, 2, 3):
            for geod in (False, True):
                m = [math.log(u) for u, x in ups if x["algo"] == algo and x["geod"] == geod]
                if m:
                    means.append(f"{algo_label(algo, geod)} {math.exp(statistics.mean(m)):.2f}x")
        out.append((text, f"lowest {low:.2f}x ({case_name(r)}); geometric means {', '.join(means)}", low >= 1.0))
    else:
        out.append((text, "not measured", None))

    ratio_target(f"-a 2 on the 128^3 volume: at least 10x faster than {rw_big}",
                 "volume", "128^3", 2, "skimage_random_walker", 10.0, True)
    ratio_target("-a 3 on the 256^3 volume: faster than scikit-image's watershed",
                 "volume", "256^3", 3, "skimage_watershed", None, True)
    # From the growth pass where the run made one (the two sizes by turns),
    # else from the table's rows (results saved before the pass existed).
    growth = {(g["kind"], g["algo"]): g for g in results.get("growth") or []}
    for kind, algo in GROWTH_CASES:
        text = f"{algo_label(algo, False)}, {kind}, 1 to 16 MP: time per edge grows by at most 30%"
        if (kind, algo) in growth:
            g = growth[(kind, algo)]
            n = g["small"]["runs"]
            small, big, how = g["small"], g["big"], f" (by turns, {n} round{'s' if n != 1 else ''})"
        else:
            small = find(tf, kind=kind, name="1MP", rule="2", algo=algo, geod=False)
            big = find(tf, kind=kind, name="16MP", rule="2", algo=algo, geod=False)
            how = " (the table's rows)"
        if not (small and big):
            out.append((text, "not measured", None))
            continue
        a, b = small["time"] / small["edges"], big["time"] / big["edges"]
        out.append((text, f"{a * 1e9:.1f} ns to {b * 1e9:.1f} ns per edge: {100 * (b / a - 1):+.1f}%{how}",
                    b / a <= 1.3))
    r = find(tf, kind="colour", name="16MP", rule="2", algo=3, geod=False)
    text = "-a 3 on the 16 MP colour image: peak memory at most 40 bytes per edge"
    if r:
        bpe = r["rss"] / r["edges"]
        out.append((text, f"{r['rss'] / 2**20:.0f} MiB for {r['edges']} edges: {bpe:.1f} bytes per edge", bpe <= 40))
    else:
        out.append((text, "not measured", None))
    compared = [r for r in tf if "before" in r]
    text = "Every case's outputs byte-identical to the tree before's (mask, proba.pgm, overlay, standard output and error)"
    if compared:
        bad = [case_name(r) + " (" + ", ".join(r["differing"]) + ")" for r in compared if not r["identical"]]
        measured = f"{len(compared) - len(bad)} of {len(compared)} cases identical"
        out.append((text, measured + ("; differing: " + "; ".join(bad) if bad else ""), not bad))
    else:
        out.append((text, "not measured", None))
    return out


def targets_text(targets):
    lines = ["| target | measured | verdict |", "|---|---|---|"]
    for text, measured, met in targets:
        verdict = "not measured" if met is None else ("**met**" if met else "**missed**")
        lines.append(f"| {text} | {measured} | {verdict} |")
    return "\n".join(lines)


def probe_text(results):
    probe = results.get("rw_probe")
    if not probe:
        return f"Random walker mode: {results.get('rw_mode') or 'cg_j'} (given, not measured in this run)."
    missing = [m for m in RW_MODES if m not in {p["mode"] for p in probe}]
    lines = ["| mode | computation (s) | wall (s) | peak RSS (MiB) |", "|---|---|---|---|"]
    for p in probe:
        lines.append(f"| {p['mode']} | {fmt_time(p['time'])} | {fmt_time(p['wall'])} | {p['rss'] / 2**20:.0f} |")
    note = f" Not available here: {', '.join(missing)} (pyamg cannot be imported)." if missing else ""
    big = results.get("rw_mode_big")
    beyond = f" Beyond 1 MP the fastest iterative mode, **{big}**, runs." if big != probe[0]["mode"] else ""
    return (f"The random walker's modes, one run each on the grey 1 MP image with two-label seeds; the "
            f"fastest, **{probe[0]['mode']}**, is the one the table and the targets use.{beyond}{note}\n\n"
            + "\n".join(lines))


def floor_text(results):
    if not results["floor"]:
        return "The floor did not run."
    names = list(results["floor"][0]["phases"])
    lines = ["| image | seeds | " + " | ".join(names) + " | total (s) |", "|" + "---|" * (len(names) + 3)]
    for r in results["floor"]:
        seeds = "2 labels" if r["rule"] == "2" else "4 labels"
        cells = " | ".join(f"{r['phases'].get(n, 0):.3f}" for n in names)
        lines.append(f"| {r['kind']} {r['name']} | {seeds} | {cells} | {r['time']:.3f} |")
    return "\n".join(lines)


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(16, 5.2))
    panels = (("grey", "grey 2-D images", axes[0]), ("colour", "colour 2-D images", axes[1]),
              ("volume", "grey volumes", axes[2]))
    styles = {1: "tab:blue", 2: "tab:red", 3: "tab:orange"}
    peer_styles = {"cv2_watershed": "tab:green", "skimage_watershed": "tab:purple",
                   "skimage_random_walker": "tab:brown"}
    for kind, title, ax in panels:
        for algo in (1, 2, 3):
            for geod in (False, True):
                rows = sorted((r for r in results["tarnfell"] if r["kind"] == kind and r["rule"] == "2"
                               and r["algo"] == algo and r["geod"] == geod), key=lambda r: r["pixels"])
                if rows:
                    ax.plot([r["pixels"] / 1e6 for r in rows], [r["time"] for r in rows], "o-" if not geod else "s--",
                            color=styles[algo], label="tarnfell " + algo_label(algo, geod))
        rows = sorted((r for r in results["floor"] if r["kind"] == kind and r["rule"] == "2"), key=lambda r: r["pixels"])
        if rows:
            ax.plot([r["pixels"] / 1e6 for r in rows], [r["time"] for r in rows], "x:", color="black",
                    label="floor (tight loops)")
        for tool, colour in peer_styles.items():
            rows = sorted((r for r in results["peers"] if r["kind"] == kind and r["rule"] == "2" and r["tool"] == tool),
                          key=lambda r: r["pixels"])
            if rows:
                ax.plot([r["pixels"] / 1e6 for r in rows], [r["time"] for r in rows], "^:", color=colour,
                        label=rows[0]["label"])
        ax.set_xscale("log")
        ax.set_yscale("log")
        sizes = sorted({r["pixels"] / 1e6 for r in results["tarnfell"] if r["kind"] == kind})
        ax.set_xticks(sizes, [f"{s:.1f}" for s in sizes])
        ax.minorticks_off()
        ax.set_xlabel("megavoxels" if kind == "volume" else "megapixels")
        ax.set_ylabel("computation time (s)")
        ax.set_title(title + ", two-label seeds")
        ax.grid(True, which="both", alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def replace_block(path, begin, end, body):
    """Replaces the text between the markers begin and end of the file (both
    kept), or adds the block at the end."""
    block = begin + "\n" + body + "\n" + end
    text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    if begin in text and end in text:
        text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip() + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def write_results_md(path, results, targets, machine):
    before = results.get("before_rev")
    harness = f"{results['harness_rss'] / 2**20:.0f} MiB in this run" if "harness_rss" in results else "not recorded"
    body = "\n".join([
        "",
        f"Last run: {machine}.",
        "",
        "## Targets",
        "",
        targets_text(targets),
        "",
        "## The random walker's fastest mode",
        "",
        probe_text(results),
        "",
        "## Table",
        "",
        "Medians of `runs` runs (tarnfell / the tree before), made in rounds: per image and seeds, each "
        "round runs every program of the image once, tarnfell and the tree before back to back. "
        f"{warm_text(results)}"
        "*computation*: "
        "tarnfell's own \"Computation time\" line (processor time of reading, graph, weights, algorithm and, "
        "for -a 2, writing proba.pgm); for the floor its own line, the same clock around its phases; for a "
        "peer the wall time in its process around reading the image and seeds and segmenting (imports "
        f"excluded). *before*: the same for the tree before (commit {before or 'not run'}), built from its own "
        "sources beside this one; *speed-up*: before ÷ now. *outputs*: every file of the two runs (mask, "
        "proba.pgm, overlay, standard output with the time masked, standard error) compared byte for byte; "
        "for the floor, whether its mask equals -a 1's. *wall*: the whole process (for a peer including "
        "Python's start-up and imports). *peak RSS*: the process's maximum resident set (as the kernel counts "
        f"it, never below the size of the benchmark's own process, {harness}). *bytes/edge*: peak "
        "RSS divided by the number of edges of the pixel graph. *label 1 %*: share of pixels given label 1, "
        "to check that all programs did a comparable segmentation. *÷ floor*: the row's time divided by the "
        "floor's on the same image and seeds (this machine's limit for a seeded Kruskal cut). *peer ÷ -a k*: "
        "the peer's time divided by tarnfell's -a k time (without -g) on the same image and seeds; above 1 "
        "tarnfell is faster.",
        "",
        table(results),
        "",
        "![time against image size](plot.png)",
        "",
        "## The floor's phases",
        "",
        "Processor time of each phase of the floor (`bench/floor.cpp`) in its last run of each case.",
        "",
        floor_text(results),
        "",
    ])
    replace_block(path, "<!-- bench:begin (generated by bench/bench.py) -->", "<!-- bench:end -->", body)


def warm_text(results):
    if not results.get("warm_up"):  # --no-warm-up, or results saved before the warm-ups
        return "No warm-up runs. "
    return ("Each timed run follows one untimed run of the same command (for every program, peers "
            f"included; none after a run longer than {WARM_UP_LIMIT:.0f} s), so that it starts on memory "
            "the virtual machine's host still backs (see run_once in bench.py). ")


def machine_line():
    cpu = "unknown CPU"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    tree = "unknown tree"
    try:
        git = ["git", "-C", os.path.dirname(HERE)]
        head = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(git + ["status", "--porcelain", "--", "src", "argv", "imagelib", "CMakeLists.txt"],
                               capture_output=True, text=True).stdout.split()[1::2]
        tree = f"tree at {head}" + (f" with uncommitted changes to {', '.join(dirty)}" if dirty else "")
    except OSError:
        pass
    load = os.getloadavg()[0]
    return (f"{time.strftime('%Y-%m-%d %H:%M')}, {cpu}, {os.cpu_count()} logical CPUs, load average "
            f"{load:.1f} at the start, {tree}")


LATENCY_RE = re.compile(rb"Latency : ([0-9.]+) ns per load")


def memory_latency(program):
    """The latency program's time of one load at a random place (ns), or None
    without the program."""
    if not program:
        return None
    out = subprocess.run([os.path.abspath(program)], capture_output=True, check=True).stdout
    return float(LATENCY_RE.search(out).group(1))


def warm_memory():
    """Touches most of the machine's free memory once, in a child process.

    On a freshly booted virtual machine the first use of each page of memory
    costs the kernel far more than any later use (the guest's memory is
    initialised lazily, seen in a profile as system time in page
    initialisation, up to a second for a run of a few hundred megabytes). That
    cost falls on whichever program first gets such pages, once per boot, and
    would otherwise decide which of two programs run in turn looks faster. The
    pages touched here are then handed out again, initialised, to the runs."""
    avail = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                avail = int(line.split()[1]) * 1024
    size = min(int(avail * 0.7), 32 << 30) >> 21 << 21
    if size <= 0:
        return
    code = ("import mmap,sys\n"
            "n=int(sys.argv[1]); m=mmap.mmap(-1, n)\n"
            "for i in range(0, n, 1 << 21): m[i:i + (1 << 21)] = bytes(1 << 21)\n")
    t = time.time()
    subprocess.run([sys.executable, "-c", code, str(size)], check=True)
    print(f"memory warmed: {size >> 20} MiB touched in {time.time() - t:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the tarnfell program")
    parser.add_argument("--before", help="the tree before's tarnfell, run and compared on every case")
    parser.add_argument("--before-rev", default="fa5e426", help="the commit the --before program was built from")
    parser.add_argument("--before-runs", type=int, help="at most this many runs of the tree before per case")
    parser.add_argument("--floor", help="the floor program (bench/floor.cpp)")
    parser.add_argument("--latency", help="the memory latency program (bench/latency.cpp), run before and after")
    parser.add_argument("--work", default=os.path.join(HERE, "work"), help="folder of inputs and outputs")
    # Three timed runs of the cases up to 4 MP and 128^3, each after its warm-up run (run_once):
    # without the warm-ups one run of the same case took from 0.7 to 1.5 times another here (the
    # first touch of memory the host had taken back), which five runs a case were needed to outvote.
    parser.add_argument("--runs", type=int, default=3, help="timed runs per case")
    # Two on 16 MP, each as long as a dozen smaller runs: their median is their mean.
    parser.add_argument("--big-runs", type=int, default=2, help="timed runs per case on 16 MP")
    parser.add_argument("--huge-runs", type=int, default=1, help="runs per case on 256^3")
    parser.add_argument("--growth-runs", type=int, default=3,
                        help="rounds of the 1 and 16 MP growth cases by turns after the table's cases (0: none)")
    parser.add_argument("--growth-only", action="store_true",
                        help="the growth cases only (table, plot and RESULTS.md are left alone)")
    parser.add_argument("--rw-mode", choices=RW_MODES, help="the random walker's mode (skips the mode probe)")
    parser.add_argument("--no-warm-up", action="store_true",
                        help="no untimed run of the same command before each timed run")
    parser.add_argument("--quick", action="store_true", help="two-label seeds and no -g only; no plot, no RESULTS.md")
    parser.add_argument("--only", action="append", help="run only the images of this name (1MP, 128^3, ...)")
    parser.add_argument("--report-only", action="store_true", help="redo table, plot and RESULTS.md from results.json")
    args = parser.parse_args()
    # A growth pass alone keeps its own file, leaving the full run's results for --report-only.
    results_path = os.path.join(args.work, "growth.json" if args.growth_only else "results.json")
    if args.report_only:
        with open(results_path) as f:
            saved = json.load(f)
        results, machine = saved["results"], saved["machine"]
        results.setdefault("floor", [])  # results of a run without the floor
    else:
        index = make_inputs(args.work)
        if args.only:
            index["images"] = [i for i in index["images"] if i["name"] in args.only]
        machine = machine_line()
        warm_memory()
        before = memory_latency(args.latency)
        results = run_all(args, index)
        after = memory_latency(args.latency)
        if before is not None:
            # The machine's memory is slower in some stretches than in others, by up to three times:
            # the latency beside the figures says which kind of stretch the run fell in.
            machine += (f", memory latency (bench/latency.cpp) {before:.0f} ns per load at random "
                        f"before the cases and {after:.0f} ns after them")
            print(f"memory latency: {before:.0f} ns before, {after:.0f} ns after", flush=True)
        with open(results_path, "w") as f:
            json.dump({"machine": machine, "results": results}, f, indent=1)
    targets = check_targets(results)
    if not args.growth_only:
        print()
        print(table(results))
        print()
        print(probe_text(results))
    print()
    print(targets_text(targets))
    if not (args.quick or args.only or args.growth_only) or args.report_only:
        plot(results, os.path.join(HERE, "plot.png"))
        write_results_md(os.path.join(HERE, "RESULTS.md"), results, targets, machine)
    differing = [r for r in results["tarnfell"] if r.get("identical") is False]
    if differing:
        print(f"\nOUTPUTS DIFFER FROM THE TREE BEFORE in {len(differing)} case(s):", file=sys.stderr)
        for r in differing:
            print(f"  {case_name(r)}: {', '.join(r['differing'])}", file=sys.stderr)
        sys.exit(3)


if __name__ == "__main__":
    main()
