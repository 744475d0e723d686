#!/usr/bin/env python3
"""What a module written in Python costs beside one in C++.

1. Per-frame cost: the synthetic source's frames through one pass-through
   module, C++ (CppPassThrough) or Python, in turn (A B A B ...); wall and
   CPU seconds per run, and the difference per frame.
2. The interpreter's lock: a Python module that does some numpy work on the
   picture, at parallelism 1 and 4, in turn; frames per second.

    make bench-python        # or, with the build's package on PYTHONPATH:
    python3 bench/python_modules.py --plugin build-bench/bench/libordalo_bench_passthrough.so

Medians and spreads (min to max) over --rounds rounds.
"""
import argparse
import statistics
import sys
import time

import ordalo


@ordalo.module("PyPassThrough")
class PyPassThrough:
    def process(self, frame):
        pass


@ordalo.module("PyNumpyWork")
class PyNumpyWork:
    """A little numpy on every picture: its mean and the rows above it."""

    def process(self, frame):
        picture = frame.picture
        level = picture.mean()
        (picture > level).sum(axis=1)


def graph(module, streams, frames, size, parallelism):
    width, height = size
    return {
        "src": {"class_name": "SyntheticVideoSource", "next_modules": ["m"],
                "custom_params": {"streams": streams, "frames_per_stream": frames,
                                  "width": width, "height": height, "square_size": 8}},
        "m": {"class_name": module, "parallelism": parallelism,
              "max_input_queue_size": 64},
    }


def run(module, streams, frames, size, parallelism):
    pipeline = ordalo.Pipeline.from_dict(graph(module, streams, frames, size, parallelism))
    cpu0, wall0 = time.process_time(), time.monotonic()
    pipeline.start()
    assert pipeline.wait(600)
    wall = time.monotonic() - wall0
    cpu = time.process_time() - cpu0  # every thread of the process
    pipeline.stop()
    done = pipeline.counts()["frames_out"]
    pipeline.close()
    assert done == streams * frames, done
    return wall, cpu, done


def spread(values, scale=1.0, fmt="%.2f"):
    values = [v * scale for v in values]
    return (fmt + " (" + fmt + " to " + fmt + ")") % (statistics.median(values), min(values),
                                                       max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True, help="libordalo_bench_passthrough.so")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="a few short runs, figures meaningless")
    args = parser.parse_args()
    ordalo.load_library(args.plugin)
    rounds = 1 if args.quick else args.rounds
    frames = 200 if args.quick else 25000

    print("pass-through: 4 streams x %d frames of 64x48, parallelism 1" % frames)
    results = {"CppPassThrough": [], "PyPassThrough": []}
    for _ in range(rounds):
        for module in results:  # A B, A B, ...
            results[module].append(run(module, 4, frames, (64, 48), 1))
    for module, runs in results.items():
        n = runs[0][2]
        print("  %-15s wall %s s, cpu %s s, %s us/frame wall" % (
            module, spread([r[0] for r in runs]), spread([r[1] for r in runs]),
            spread([r[0] / n for r in runs], 1e6, "%.1f")))
    extra_wall = [p[0] - c[0] for p, c in zip(results["PyPassThrough"], results["CppPassThrough"])]
    extra_cpu = [p[1] - c[1] for p, c in zip(results["PyPassThrough"], results["CppPassThrough"])]
    n = results["CppPassThrough"][0][2]
    print("  Python's extra cost per frame: wall %s us, cpu %s us" % (
        spread([w / n for w in extra_wall], 1e6, "%.1f"),
        spread([c / n for c in extra_cpu], 1e6, "%.1f")))
    print("  Python / C++ per round: wall %s, cpu %s" % (
        spread([p[0] / c[0] for p, c in zip(results["PyPassThrough"], results["CppPassThrough"])]),
        spread([p[1] / c[1] for p, c in zip(results["PyPassThrough"], results["CppPassThrough"])])))

    frames = 100 if args.quick else 1500
    print("numpy work on 320x240 pictures: 8 streams x %d frames" % frames)
    rates = {1: [], 4: []}
    for _ in range(rounds):
        for parallelism in rates:
            wall, cpu, done = run("PyNumpyWork", 8, frames, (320, 240), parallelism)
            rates[parallelism].append((done / wall, cpu / wall))
    for parallelism, runs in rates.items():
        print("  parallelism %d: %s frames/s, %s cores busy" % (
            parallelism, spread([r[0] for r in runs], 1, "%.0f"),
            spread([r[1] for r in runs])))
    ratio = [b[0] / a[0] for a, b in zip(rates[1], rates[4])]
    print("  parallelism 4 / 1: %s" % spread(ratio))


if __name__ == "__main__":
    sys.exit(main())
