#!/usr/bin/env python3
"""Runs the people-counting demo (examples/graphs/demo_people.json, the
graph `make run` runs) from Python and prints what its line and zone
counted.

    make test                                   # or: cmake --build build
    PYTHONPATH=build/python /usr/bin/python3 examples/python/run_demo.py

The graph files are copied into build/demo-python/ with the video beside
them (vtest.avi, fetched once into build/data by scripts/fetch-vtest.sh), so
that what the demo writes (out_people/, people.jsonl) stays out of the
source tree. --build names another build folder.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def import_ordalo(build):
    try:
        import ordalo
    except ImportError:  # PYTHONPATH not set: the build tree's package
        sys.path.insert(0, os.path.join(build, "python"))
        import ordalo
    return ordalo


def prepare(build):
    """The demo folder with the graphs and the video; returns the graph."""
    demo = os.path.join(build, "demo-python")
    os.makedirs(demo, exist_ok=True)
    for graph in glob.glob(os.path.join(ROOT, "examples", "graphs", "*.json")):
        shutil.copy(graph, demo)
    video = os.path.join(build, "data", "vtest.avi")
    subprocess.run([os.path.join(ROOT, "scripts", "fetch-vtest.sh"), video], check=True)
    link = os.path.join(demo, "vtest.avi")
    if not os.path.exists(link):
        os.symlink(os.path.abspath(video), link)
    return os.path.join(demo, "demo_people.json")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    args = parser.parse_args()
    # One stream through one heavy detector: OpenCV's own threads help here.
    os.environ.setdefault("ORDALO_OPENCV_THREADS", "default")
    ordalo = import_ordalo(args.build)
    graph = prepare(args.build)

    started = time.monotonic()
    pipeline = ordalo.Pipeline.from_file(graph)

    @pipeline.on_stream_message
    def report(message):  # on the pipeline's stream-message thread
        if message.type != "eos":
            print("stream %s: %s in %s" % (message.stream_id, message.type, message.module))

    with pipeline:  # starts it, and stops it at the end of the block
        pipeline.wait()  # until the video has ended, or Ctrl-C
    elapsed = time.monotonic() - started

    counts = pipeline.counts()
    print("%d frames in %.1f s (%.1f fps)" % (counts["frames_out"], elapsed,
                                            counts["frames_out"] / elapsed))
    for c in pipeline.module_counts():
        label = " [%s]" % c["label"] if c["label"] else ""
        print("%-8s %-10s %-10s %-12s%s %d" % (c["stream"], c["module"], c["region"], c["name"],
                                              label, c["value"]))
    print("output in", os.path.dirname(graph))
    pipeline.close()


if __name__ == "__main__":
    main()
