"""ordalo-run --python FILE.py: the runner starts Python only then, and a
module class of the file runs in a graph like any other."""
import json
import os
import subprocess
import textwrap

import pytest

RUN = os.environ.get("ORDALO_TEST_RUN", "")
pytestmark = pytest.mark.skipif(not RUN, reason="ordalo-run was not built")

MODULES = textwrap.dedent("""
    import ordalo

    @ordalo.module("PyCount")
    class PyCount:
        contract = ordalo.Contract("Counts frames into a file.", reads="picture",
                                   params={"path": ordalo.Param(str, "", "where to write",
                                                                required=True)})

        def open(self, params):
            self.path = params["path"]
            self.count = 0

        def process(self, frame):
            if frame.picture is not None:
                self.count += 1

        def close(self):
            with open(self.path, "w") as out:
                out.write(str(self.count))
""")


def graph(tmp_path, count_path):
    path = tmp_path / "graph.json"
    path.write_text(json.dumps({
        "src": {"class_name": "SyntheticVideoSource", "next_modules": ["count"],
                "custom_params": {"streams": 2, "frames_per_stream": 15, "width": 32,
                                  "height": 32, "square_size": 4}},
        "count": {"class_name": "PyCount", "custom_params": {"path": str(count_path)}}}))
    return path


def run(*args):
    return subprocess.run([RUN, "-q", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def test_a_python_module_runs_under_the_runner(tmp_path):
    modules = tmp_path / "modules.py"
    modules.write_text(MODULES)
    count = tmp_path / "count.txt"
    result = run("--python", modules, graph(tmp_path, count))
    assert result.returncode == 0, result.stderr
    assert count.read_text() == "30"


def test_list_and_inspect_show_python_classes(tmp_path):
    modules = tmp_path / "modules.py"
    modules.write_text(MODULES)
    listed = run("--python", modules, "--list")
    assert listed.returncode == 0, listed.stderr
    assert "PyCount" in listed.stdout and "Counts frames into a file." in listed.stdout
    inspected = run("--python", modules, "--inspect", "PyCount")
    assert "required" in inspected.stdout and "ordalo.picture" in inspected.stdout


def test_a_python_file_that_fails_is_a_usage_error_with_its_traceback(tmp_path):
    broken = tmp_path / "broken.py"
    broken.write_text("import ordalo\nraise RuntimeError('bad module file')\n")
    result = run("--python", broken, "--list")
    assert result.returncode == 2
    assert "cannot run Python file" in result.stderr
    assert "RuntimeError: bad module file" in result.stderr


def test_without_python_the_runner_does_not_start_it(tmp_path):
    result = run("--list")
    assert result.returncode == 0
    maps = subprocess.run(["ldd", RUN], capture_output=True, text=True).stdout
    assert "libpython" not in maps
