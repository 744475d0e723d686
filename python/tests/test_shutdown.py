"""A Python process that exits, or gets Ctrl-C, while a pipeline runs Python
modules stops the pipeline cleanly: no deadlock on the interpreter's lock,
no frame cut off in the middle, every module closed."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# A pipeline that would run for minutes: 20 frames a second, a Python module
# that counts the frames it begins and ends (sleeping between, so that
# frames are often in the middle of it) and writes both counts when closed.
SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import ordalo

    @ordalo.module("Slow")
    class Slow:
        def open(self, params):
            self.lock = threading.Lock()
            self.begun = self.ended = 0

        def process(self, frame):
            with self.lock:
                self.begun += 1
            time.sleep(0.01)
            with self.lock:
                self.ended += 1

        def close(self):
            with open(sys.argv[1], "w") as out:
                out.write("%d %d" % (self.begun, self.ended))

    graph = {"src": {"class_name": "SyntheticVideoSource", "next_modules": ["slow"],
                     "custom_params": {"streams": 4, "frames_per_stream": 100000,
                                       "width": 32, "height": 32, "fps": 20, "square_size": 4}},
             "slow": {"class_name": "Slow", "parallelism": 2}}
    pipeline = ordalo.Pipeline.from_dict(graph)
    frames = threading.Event()
    pipeline.on_frame_done(lambda frame: frames.set())
    pipeline.start()
    frames.wait(60)
    print("running", flush=True)
    if sys.argv[2] == "wait":
        pipeline.wait()
    # "exit": the script ends with the pipeline running.
""")


def spawn(tmp_path, how):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT)
    closed = tmp_path / "closed.txt"
    process = subprocess.Popen([sys.executable, str(script), str(closed), how],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return process, closed


def finished(process, closed):
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail("the process did not end: %s" % (process.communicate()[1],))
    assert closed.exists(), err
    begun, ended = map(int, closed.read_text().split())
    assert begun == ended and begun > 0
    return out, err


def test_ctrl_c_in_wait_stops_the_pipeline(tmp_path):
    process, closed = spawn(tmp_path, "wait")
    assert process.stdout.readline() == "running\n"
    process.send_signal(signal.SIGINT)
    out, err = finished(process, closed)
    assert "KeyboardInterrupt" in err
    assert process.returncode in (1, -signal.SIGINT, 128 + signal.SIGINT)


def test_exit_with_the_pipeline_running_stops_it(tmp_path):
    process, closed = spawn(tmp_path, "exit")
    assert process.stdout.readline() == "running\n"
    out, err = finished(process, closed)
    assert process.returncode == 0, err
