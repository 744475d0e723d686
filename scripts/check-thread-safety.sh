#!/usr/bin/env bash
# Compiles every C++ source of the build (library, platform stand-ins, modules,
# tools, examples, tests, benchmarks) with clang's -Wthread-safety -Werror against libc++
# with its lock annotations on, so that every ORDALO_GUARDED_BY / _REQUIRES /
# _EXCLUDES is checked. Compile only (-fsyntax-only): gtest and gflags are built
# for libstdc++, so nothing is linked. Usage: check-thread-safety.sh [BUILD_DIR]
# (default build-thread-safety); JOBS sets the parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-thread-safety}
jobs=${JOBS:-$(nproc)}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DORDALO_BUILD_BENCHMARKS=ON \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS" \
  -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++" -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++" \
  -DCMAKE_MODULE_LINKER_FLAGS="-stdlib=libc++" > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }

python3 - "$build/compile_commands.json" "$jobs" "$PWD" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, jobs, root = json.load(open(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
build = os.path.dirname(os.path.abspath(sys.argv[1]))

# Clang-only warnings about code that is right as it stands: the configuration
# records are value types with a non-virtual destructor by design, never
# deleted through a base pointer; the collection tests move a value to itself
# on purpose.
QUIET = ["-Wno-delete-non-abstract-non-virtual-dtor", "-Wno-self-move",
         "-Wno-self-assign-overloaded"]

def check(entry):
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        else:
            out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror"] + QUIET
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stdout + r.stderr

# A source compiled into several targets (the tests' helpers, the runner's
# parts in the Python extension) is checked once.
ours, seen = [], set()
for e in commands:
    f = e["file"]
    if f.startswith(root + "/") and not f.startswith(build + "/") and f not in seen:
        seen.add(f)
        ours.append(e)
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, text in pool.map(check, ours):
        if rc != 0 or text.strip():
            sys.stdout.write(text)
        if rc != 0:
            failed += 1
            print("thread-safety check failed: " + os.path.relpath(name, root))
print("thread-safety check: %d files, %d failed" % (len(ours), failed))
sys.exit(1 if failed else 0)
PY
