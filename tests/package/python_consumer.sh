#!/usr/bin/env bash
# The installed Python package: imports from the staging prefix STAGE with
# only its site folder on PYTHONPATH, loads the installed module libraries,
# runs a graph through a Python module, and the installed ordalo-run runs the
# same module with --python. Does nothing when the package was not built.
#   tests/package/python_consumer.sh STAGE WORKDIR
set -euo pipefail
stage=$1
work=$2
site=$(ls -d "$stage"/lib/python3*/*-packages 2>/dev/null | head -1 || true)
if [ -z "$site" ] || [ ! -f "$site/ordalo/__init__.py" ]; then
  echo "python_consumer.sh: no Python package in $stage; skipped"
  exit 0
fi
mkdir -p "$work"
cat > "$work/count.py" <<'PY'
import ordalo

@ordalo.module("StagedCount")
class StagedCount:
    def open(self, params):
        self.frames = 0

    def process(self, frame):
        self.frames += 1
PY
cat > "$work/graph.json" <<'JSON'
{"src": {"class_name": "SyntheticVideoSource", "next_modules": ["count"],
         "custom_params": {"streams": 2, "frames_per_stream": 5, "width": 32, "height": 32,
                           "square_size": 4}},
 "count": {"class_name": "StagedCount"}}
JSON
cd "$work"
PYTHONPATH="$site" /usr/bin/python3 - <<'PY'
import runpy, ordalo
assert len(ordalo.load_standard_modules()) >= 1
runpy.run_path("count.py")
with ordalo.Pipeline.from_file("graph.json") as pipeline:
    assert pipeline.wait(60)
assert pipeline.module("count").frames == 10
print("python package: ok from", ordalo.__file__)
PY
"$stage/bin/ordalo-run" -q --python count.py graph.json > /dev/null
echo "ordalo-run --python: ok"
