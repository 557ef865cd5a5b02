#!/usr/bin/python3
"""Benchmark of tarnfell against the peers a user would pick instead.

    bench.py --bin BUILD/tarnfell [--work DIR] [--runs N] [--big-runs N] [--quick]
             [--only NAME]... [--report-only]

Makes the inputs (make_inputs.py), runs tarnfell -a 1, 2, 3 with and without
-g on every image with two-label (-s) seeds and, on the 1 and 4 MP images and
the 128^3 volume, four-label (-m) seeds, runs the peers (peers.py) on the
same files right after, and prints a table of medians: the
program's own computation time (its "Computation time" line), the wall time
of the whole process, its peak resident memory and that memory per edge of
the pixel graph. It then checks the targets, writes bench/plot.png and
replaces the generated part of bench/RESULTS.md. Raw figures go to
WORK/results.json.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

import make_inputs

HERE = os.path.dirname(os.path.abspath(__file__))
BIG = ("16MP", "256^3")  # images that get fewer runs
TIME_RE = re.compile(rb"Computation time : ([0-9.]+) seconds elapsed")
PEER_LABELS = {
    "cv2_watershed": "OpenCV watershed",
    "skimage_watershed": "skimage watershed",
    "skimage_random_walker": "skimage random walker",
}


def measure(cmd, cwd):
    """Runs cmd in cwd; returns (stdout bytes, wall seconds, peak RSS bytes). A
    failing run ends the benchmark with its standard error."""
    out_path = os.path.join(cwd, "stdout.txt")
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE)
        stderr = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        stdout = f.read()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} ended with {proc.returncode}: {stderr.decode()[-500:]}")
    return stdout, wall, usage.ru_maxrss * 1024


def mask_label1(path):
    """Share of pixels with label 1 (value 0) in a raw P5 mask."""
    with open(path, "rb") as f:
        data = f.read()
    # Header: the magic line, comment lines (voxel sizes), the size line, 255.
    lines, pos = 0, 0
    while lines < 3 or data[pos : pos + 1] == b"#":
        if data[pos : pos + 1] != b"#":
            lines += 1
        pos = data.index(b"\n", pos) + 1
    body = data[pos:]
    return body.count(0) / max(len(body), 1)


def run_case(cmd, cwd, runs, parse_time):
    """Runs cmd runs times; returns the medians and the raw samples."""
    os.makedirs(cwd, exist_ok=True)
    samples = []
    for _ in range(runs):
        stdout, wall, rss = measure(cmd, cwd)
        samples.append({"time": parse_time(stdout), "wall": wall, "rss": rss})
    med = {k: statistics.median(s[k] for s in samples) for k in ("time", "wall", "rss")}
    med["runs"] = runs
    med["samples"] = samples
    return med


def tarnfell_time(stdout):
    m = TIME_RE.search(stdout)
    if not m:
        raise RuntimeError("no computation time in: " + stdout.decode()[-300:])
    return float(m.group(1))


def peer_time(stdout):
    return json.loads(stdout.decode().strip().splitlines()[-1])["seconds"]


def plan(index, quick):
    """The cases in running order: per image and seed rule, tarnfell's six
    runs, then the peers. Four-label seeds run on the smaller images only."""
    cases = []
    for img in index["images"]:
        for rule in ("2", "m"):
            if rule == "m" and (quick or img["name"] in BIG):
                continue
            seeds = img["seeds2"] if rule == "2" else img["seeds4"]
            for algo in (1, 2, 3):
                for geod in (False, True):
                    if not (quick and geod):
                        cases.append({"img": img, "rule": rule, "seeds": seeds, "algo": algo, "geod": geod})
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
    return args.big_runs if img["name"] in BIG else args.runs


def algo_label(algo, geod):
    return f"-a {algo}" + (" -g" if geod else "")


def run_all(args, index):
    cases = plan(index, args.quick)
    work = os.path.abspath(args.work)
    results = {"tarnfell": [], "peers": []}
    total = len(cases)
    for n, case in enumerate(cases, 1):
        img = case["img"]
        image, seeds = os.path.join(work, img["image"]), os.path.join(work, case["seeds"])
        rule = case["rule"]
        if "tool" in case:
            tool = case["tool"]
            cmd = [sys.executable, os.path.join(HERE, "peers.py"), tool, image, seeds, rule]
            label, parse, runs = PEER_LABELS[tool], peer_time, runs_for(img, tool, args)
            cwd = os.path.join(work, "out", "peer")
        else:
            cmd = [os.path.abspath(args.bin), "-a", str(case["algo"]), "-i", image]
            cmd += ["-s" if rule == "2" else "-m", seeds] + (["-g"] if case["geod"] else [])
            label, parse, runs = algo_label(case["algo"], case["geod"]), tarnfell_time, runs_for(img, "", args)
            cwd = os.path.join(work, "out", "tarnfell")
        print(f"[{n}/{total}] {img['kind']} {img['name']} seeds {rule}: {label} x{runs}", flush=True)
        med = run_case(cmd, cwd, runs, parse)
        row = {"kind": img["kind"], "name": img["name"], "rule": rule, "label": label, "edges": img["edges"],
               "pixels": img["pixels"], **med}
        if "tool" in case:
            stdout = open(os.path.join(cwd, "stdout.txt"), "rb").read()
            row["tool"] = case["tool"]
            row["label1"] = json.loads(stdout.decode().strip().splitlines()[-1])["label1"]
            results["peers"].append(row)
        else:
            row.update(algo=case["algo"], geod=case["geod"], label1=mask_label1(os.path.join(cwd, "mask.pgm")))
            results["tarnfell"].append(row)
    return results


def find(rows, **keys):
    for r in rows:
        if all(r.get(k) == v for k, v in keys.items()):
            return r
    return None


def fmt_time(t):
    return f"{t:.3f}" if t < 100 else f"{t:.0f}"


def table(results):
    """The Markdown table: tarnfell's rows, each image followed by its peers."""
    head = ("| image | seeds | program | computation (s) | wall (s) | peak RSS (MiB) | bytes/edge | runs "
            "| label 1 % | peer ÷ -a 1 | peer ÷ -a 2 | peer ÷ -a 3 |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    seen = []
    for r in results["tarnfell"] + results["peers"]:
        key = (r["kind"], r["name"], r["rule"])
        if key not in seen:
            seen.append(key)
    for kind, name, rule in seen:
        rows = [r for r in results["tarnfell"] + results["peers"] if (r["kind"], r["name"], r["rule"]) == (kind, name, rule)]
        for r in rows:
            ratios = ["", "", ""]
            if "tool" in r:
                for a in (1, 2, 3):
                    t = find(results["tarnfell"], kind=kind, name=name, rule=rule, algo=a, geod=False)
                    if t:
                        ratios[a - 1] = f"{r['time'] / t['time']:.2f}"
            program = r["label"] if "tool" in r else "tarnfell " + r["label"]
            seeds = "2 labels" if rule == "2" else "4 labels"
            lines.append(
                f"| {kind} {name} | {seeds} | {program} | {fmt_time(r['time'])} | {fmt_time(r['wall'])} "
                f"| {r['rss'] / 2**20:.0f} | {r['rss'] / r['edges']:.1f} | {r['runs']} | {100 * r['label1']:.1f} "
                f"| {' | '.join(ratios)} |"
            )
    return "\n".join(lines)


def check_targets(results):
    """Each target of the issue: (text, measured, met or None when not measured)."""
    tf, peers = results["tarnfell"], results["peers"]
    out = []

    def ratio_target(text, kind, name, algo, tool, limit, faster):
        t = find(tf, kind=kind, name=name, rule="2", algo=algo, geod=False)
        p = find(peers, kind=kind, name=name, rule="2", tool=tool)
        if not (t and p):
            out.append((text, "not measured", None))
            return
        if faster:
            r = p["time"] / t["time"]
            out.append((text, f"tarnfell {t['time']:.3f} s, peer {p['time']:.3f} s: {r:.1f}x faster", r >= limit))
        else:
            r = t["time"] / p["time"]
            out.append((text, f"tarnfell {t['time']:.3f} s, peer {p['time']:.3f} s: {r:.2f}x the peer", r <= limit))

    ratio_target("-a 1 on the 4 MP colour image: computation time at most 1.5x OpenCV's watershed",
                 "colour", "4MP", 1, "cv2_watershed", 1.5, False)
    ratio_target("-a 3 on the 4 MP colour image: at most 3x OpenCV's watershed",
                 "colour", "4MP", 3, "cv2_watershed", 3.0, False)
    ratio_target("-a 2 on the 1 MP grey image: at least 20x faster than scikit-image's random walker",
                 "grey", "1MP", 2, "skimage_random_walker", 20.0, True)
    for kind in ("grey", "colour"):
        for algo in (1, 2, 3):
            for geod in (False, True):
                small = find(tf, kind=kind, name="1MP", rule="2", algo=algo, geod=geod)
                big = find(tf, kind=kind, name="16MP", rule="2", algo=algo, geod=geod)
                text = f"{algo_label(algo, geod)}, {kind}, 1 to 16 MP: time per edge grows by at most 30%"
                if not (small and big):
                    out.append((text, "not measured", None))
                    continue
                a, b = small["time"] / small["edges"], big["time"] / big["edges"]
                out.append((text, f"{a * 1e9:.1f} ns to {b * 1e9:.1f} ns per edge: {100 * (b / a - 1):+.1f}%",
                            b / a <= 1.3))
    for geod in (False, True):
        r = find(tf, kind="volume", name="256^3", rule="2", algo=2, geod=geod)
        text = f"{algo_label(2, geod)} on the 256^3 volume: peak memory at most 64 bytes per edge"
        if r:
            bpe = r["rss"] / r["edges"]
            out.append((text, f"{r['rss'] / 2**20:.0f} MiB for {r['edges']} edges: {bpe:.1f} bytes per edge",
                        bpe <= 64))
        else:
            out.append((text, "not measured", None))
    return out


def targets_text(targets):
    lines = ["| target | measured | verdict |", "|---|---|---|"]
    for text, measured, met in targets:
        verdict = "not measured" if met is None else ("**met**" if met else "**missed**")
        lines.append(f"| {text} | {measured} | {verdict} |")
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
        for tool, colour in peer_styles.items():
            rows = sorted((r for r in results["peers"] if r["kind"] == kind and r["rule"] == "2" and r["tool"] == tool),
                          key=lambda r: r["pixels"])
            if rows:
                ax.plot([r["pixels"] / 1e6 for r in rows], [r["time"] for r in rows], "^:", color=colour,
                        label=PEER_LABELS[tool])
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


def write_results_md(path, results, targets, machine):
    begin, end = "<!-- bench:begin (generated by bench/bench.py) -->", "<!-- bench:end -->"
    body = "\n".join([
        begin,
        "",
        f"Last run: {machine}.",
        "",
        "## Targets",
        "",
        targets_text(targets),
        "",
        "## Table",
        "",
        "Medians of `runs` runs. *computation*: tarnfell's own \"Computation time\" line (processor "
        "time of reading, graph, weights, algorithm and, for -a 2, writing proba.pgm); for a peer the "
        "wall time in its process around reading the image and seeds and segmenting (imports excluded). "
        "*wall*: the whole process (for a peer including Python's start-up and imports). *peak RSS*: "
        "the process's maximum resident set. *bytes/edge*: peak RSS divided by the number of edges of "
        "the pixel graph. *label 1 %*: share of pixels given label 1, to check that all programs did a "
        "comparable segmentation. *peer ÷ -a k*: the peer's time divided by tarnfell's -a k time "
        "(without -g) on the same image and seeds; above 1 tarnfell is faster.",
        "",
        table(results),
        "",
        "![time against image size](plot.png)",
        "",
        end,
    ])
    text = open(path).read() if os.path.exists(path) else "# Benchmark results\n\n" + begin + "\n" + end + "\n"
    if begin in text and end in text:
        text = text[: text.index(begin)] + body + text[text.index(end) + len(end):]
    else:
        text = text.rstrip() + "\n\n" + body + "\n"
    with open(path, "w") as f:
        f.write(text)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the tarnfell program")
    parser.add_argument("--work", default=os.path.join(HERE, "work"), help="folder of inputs and outputs")
    parser.add_argument("--runs", type=int, default=3, help="runs per case")
    parser.add_argument("--big-runs", type=int, default=1, help="runs per case on 16 MP and 256^3")
    parser.add_argument("--quick", action="store_true", help="two-label seeds and no -g only; no plot, no RESULTS.md")
    parser.add_argument("--only", action="append", help="run only the images of this name (1MP, 128^3, ...)")
    parser.add_argument("--report-only", action="store_true", help="redo table, plot and RESULTS.md from results.json")
    args = parser.parse_args()
    results_path = os.path.join(args.work, "results.json")
    if args.report_only:
        with open(results_path) as f:
            saved = json.load(f)
        results, machine = saved["results"], saved["machine"]
    else:
        index = make_inputs.make_all(args.work)
        if args.only:
            index["images"] = [i for i in index["images"] if i["name"] in args.only]
        machine = machine_line()
        results = run_all(args, index)
        with open(results_path, "w") as f:
            json.dump({"machine": machine, "results": results}, f, indent=1)
    targets = check_targets(results)
    print()
    print(table(results))
    print()
    print(targets_text(targets))
    if not (args.quick or args.only):
        plot(results, os.path.join(HERE, "plot.png"))
        write_results_md(os.path.join(HERE, "RESULTS.md"), results, targets, machine)


if __name__ == "__main__":
    main()
