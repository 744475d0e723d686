#!/usr/bin/env python3
"""What ordalo-run --http costs the frame path.

Runs one chain of small frames as fast as it goes (a synthetic source of
4 streams of 64x48 pictures, a downscaler, a histogram, a detector and the
sink, profiling on in the graph), in turns A B A B ...:

  A  without --http
  B  with --http and a client that asks for /metrics 10 times a second and
     for /status and a picture once a second (the page's pace)
  C  with --http and nobody asking

and prints, per round and as medians with their spread, the frames per
second of wall time and the CPU seconds per million frames of ordalo-run
(every thread, the server's included), and the ratios B / A and C / A of
each round.

  bench/http_cost.py BUILD_DIR [--rounds 5] [--frames 20000] [--cpus 11,12]

ordalo-run runs under `taskset -c CPUS`; the polling client runs outside
those cores.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
GRAPHS = os.path.join(HERE, "..", "examples", "graphs")


def write_graph(folder, frames):
    graph = {
        "profiler_config": {"enable_profiling": True},
        "source": {
            "class_name": "SyntheticVideoSource",
            "next_modules": ["preprocess"],
            "custom_params": {"streams": 4, "frames_per_stream": frames // 4, "width": 64,
                              "height": 48, "fps": 0, "square_size": 8},
        },
        "preprocess": {"class_name": "Downscale", "next_modules": ["stats"],
                       "custom_params": {"factor": 1}},
        "stats": {"class_name": "HistogramStats", "next_modules": ["detector"]},
        "detector": {"class_name": "FrameDiffDetector", "next_modules": ["sink"]},
        "sink": {"class_name": "DetectionSink", "custom_params": {"square_size": 8}},
    }
    path = os.path.join(folder, "chain.json")
    with open(path, "w") as f:
        json.dump(graph, f)
    return path


def poll(port, stop, counts):
    base = "http://127.0.0.1:%d" % port
    tick = 0
    while not stop.is_set():
        paths = ["/metrics"]
        if tick % 10 == 0:
            paths += ["/status", "/stream/video0.jpg"]
        for path in paths:
            try:
                with urllib.request.urlopen(base + path, timeout=5) as r:
                    r.read()
                counts[path] = counts.get(path, 0) + 1
            except Exception:
                pass
        tick += 1
        stop.wait(0.1)


def one_run(binary, graph, cpus, with_http, asking):
    args = ["taskset", "-c", cpus, binary, graph, "--json", "--noprogress"]
    if with_http:
        args += ["--http", "127.0.0.1:0"]
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = threading.Event()
    counts = {}
    poller = None
    err_lines = []
    if with_http:
        for line in child.stderr:
            err_lines.append(line)
            m = re.search(r"serving http://127\.0\.0\.1:(\d+)/", line)
            if m and not asking:
                break
            if m:
                poller = threading.Thread(target=poll, args=(int(m.group(1)), stop, counts))
                poller.start()
                break
    out, err = child.communicate()
    wall = time.monotonic() - start
    stop.set()
    if poller:
        poller.join()
    if child.returncode != 0:
        sys.exit("ordalo-run failed (%d):\n%s%s" % (child.returncode, "".join(err_lines), err))
    report = json.loads(out[out.index("{"):])
    return report["frames_out"], wall, counts


def cpu_seconds_of_children():
    t = os.times()
    return t.children_user + t.children_system


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--cpus", default="11,12")
    a = parser.parse_args()
    binary = os.path.join(a.build_dir, "tools", "ordalo-run")
    with tempfile.TemporaryDirectory() as folder:
        graph = write_graph(folder, a.frames)
        one_run(binary, graph, a.cpus, False, False)  # warm the caches
        rows = {"A": [], "B": [], "C": []}
        for r in range(a.rounds):
            for name in ("A", "B", "C"):
                before = cpu_seconds_of_children()
                frames, wall, counts = one_run(binary, graph, a.cpus, name != "A", name == "B")
                cpu = cpu_seconds_of_children() - before
                rows[name].append((frames / wall, cpu / frames * 1e6, counts))
                print("round %d %s: %8.0f frames/s  %6.2f CPU s/M frames  %s" %
                      (r + 1, name, frames / wall, cpu / frames * 1e6,
                       " ".join("%s=%d" % kv for kv in sorted(counts.items()))))
        for i, metric in ((0, "frames/s"), (1, "CPU s / M frames")):
            a_values = [row[i] for row in rows["A"]]
            line = "%-17s A median %.4g [%.4g, %.4g]" % (metric, statistics.median(a_values),
                                                         min(a_values), max(a_values))
            for name in ("B", "C"):
                values = [row[i] for row in rows[name]]
                ratios = [v / a for a, v in zip(a_values, values)]
                line += "  %s median %.4g (%s/A %.3f [%.3f, %.3f])" % (
                    name, statistics.median(values), name, statistics.median(ratios),
                    min(ratios), max(ratios))
            print(line)


if __name__ == "__main__":
    main()
