#!/usr/bin/env python3
"""A module class written in Python with numpy: NumpyMotion finds what
moves between a stream's frames and writes it as detections, which the C++
modules downstream (a tracker, the overlay, the result writers) take like
any detector's.

Run it on OpenCV's pedestrian video with the graph beside this file, which
the script copies into build/demo-python/ with the video (fetched once into
build/data by scripts/fetch-vtest.sh) and the output beside it:

    PYTHONPATH=build/python /usr/bin/python3 examples/python/numpy_motion.py

or, once that folder is made, under the runner:

    build/tools/ordalo-run --python examples/python/numpy_motion.py \\
        build/demo-python/motion.json
"""
import os
import shutil
import subprocess
import threading

import numpy as np

import ordalo


@ordalo.module("NumpyMotion")
class NumpyMotion:
    """Differences each picture with the stream's previous one, on a grid of
    cells; neighbouring cells that changed make one box."""

    contract = ordalo.Contract(
        "Boxes what moved since the previous frame (numpy, on a grid of cells).",
        reads="picture", writes="detections",
        params={
            "cell": ordalo.Param(int, 16, "side of a grid cell in pixels", range=(4, 128)),
            "threshold": ordalo.Param(int, 25, "grey-level change that counts", range=(1, 255)),
            "min_changed": ordalo.Param(float, 0.15, "share of a cell's pixels that must change",
                                        range=(0.0, 1.0)),
            "min_cells": ordalo.Param(int, 2, "smallest box, in cells", range=(1, 10000)),
        })

    def open(self, params):
        self.cell = params["cell"]
        self.threshold = params["threshold"]
        self.min_changed = params["min_changed"]
        self.min_cells = params["min_cells"]
        self.previous = {}  # stream -> grey picture of its last frame
        self.lock = threading.Lock()  # the dict is shared by the workers

    def on_eos(self, stream_id):
        with self.lock:
            self.previous.pop(stream_id, None)

    def process(self, frame):
        picture = frame.picture  # read-only, no copy
        grey = picture.mean(axis=2, dtype=np.float32) if picture.ndim == 3 \
            else picture.astype(np.float32)
        with self.lock:
            before = self.previous.get(frame.stream_id)
            self.previous[frame.stream_id] = grey
        boxes = [] if before is None else self.boxes(np.abs(grey - before) > self.threshold)
        frame.detections = ordalo.Detections(boxes, picture.shape[1], picture.shape[0])

    def boxes(self, changed):
        c = self.cell
        rows, cols = changed.shape[0] // c, changed.shape[1] // c
        # The share of changed pixels of every cell, in one reshape.
        share = changed[:rows * c, :cols * c].reshape(rows, c, cols, c).mean(axis=(1, 3))
        moving = share >= self.min_changed
        seen = np.zeros_like(moving)
        found = []
        for r, k in zip(*np.nonzero(moving)):
            if seen[r, k]:
                continue
            # The cells connected to this one (4-neighbours), grown by hand:
            # the grid is small.
            stack, cells = [(r, k)], []
            seen[r, k] = True
            while stack:
                y, x = stack.pop()
                cells.append((y, x))
                for ny, nx in ((y - 1, x), (y + 1, x), (y, x - 1), (y, x + 1)):
                    if 0 <= ny < rows and 0 <= nx < cols and moving[ny, nx] and not seen[ny, nx]:
                        seen[ny, nx] = True
                        stack.append((ny, nx))
            if len(cells) < self.min_cells:
                continue
            ys, xs = zip(*cells)
            score = float(share[ys, xs].mean())
            found.append(ordalo.Box(min(xs) * c, min(ys) * c, (max(xs) - min(xs) + 1) * c,
                                    (max(ys) - min(ys) + 1) * c, "motion", score))
        return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    build = os.path.join(root, "build")
    demo = os.path.join(build, "demo-python")
    os.makedirs(demo, exist_ok=True)
    shutil.copy(os.path.join(here, "motion.json"), demo)
    video = os.path.join(build, "data", "vtest.avi")
    subprocess.run([os.path.join(root, "scripts", "fetch-vtest.sh"), video], check=True)
    if not os.path.exists(os.path.join(demo, "vtest.avi")):
        os.symlink(video, os.path.join(demo, "vtest.avi"))
    with ordalo.Pipeline.from_file(os.path.join(demo, "motion.json")) as pipeline:
        pipeline.wait()
    profile = pipeline.profile()
    motion = profile["modules"]["motion/motion"]["PROCESS"]
    print("%d frames, %.2f ms per frame in NumpyMotion" % (motion["completed"],
                                                          motion["latency_avg_ms"]))
    print("boxes per frame in", os.path.join(demo, "motion.jsonl"))
    pipeline.close()


if __name__ == "__main__":
    main()
