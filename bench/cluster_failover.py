#!/usr/bin/env python3
"""Failover of ordalo-run cluster workers, and what they cost Redis at rest.

Starts Debian's redis-server on a free loopback port, puts CAMERAS cameras
(a one-second 64x48 clip, looped and paced in real time) in the table and
WORKERS workers (ordalo-run --cluster, lease TTL seconds) on it; every worker's
frames go to a file of its own through the FrameLog module of the tests'
plugin (camera and CLOCK_MONOTONIC time of each frame).

At rest: CONFIG RESETSTAT, REST seconds, INFO commandstats: the commands per
second each worker costs, the scripts' own calls counted in the total.

Failover, KILLS times: once every camera runs where rendezvous hashing puts it,
kill -9 one worker (each in turn) and take the time from the kill to the
moment the last of its cameras has delivered a frame on another worker; then
start it again and wait for the table to settle. Each kill comes at a random
moment of the victim's renewal period. Prints the median and the
worst.

    taskset -c 9,10 python3 bench/cluster_failover.py --build build
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mono_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def fnv_mix(camera, worker):
    h = 0xCBF29CE484222325
    mask = (1 << 64) - 1
    for b in camera.encode() + b"\xff" + worker.encode():
        h ^= b
        h = (h * 0x100000001B3) & mask
    x = (h + 0x9E3779B97F4A7C15) & mask
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & mask
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & mask
    return x ^ (x >> 31)


def owner(camera, workers):
    # Highest weight; a tie goes to the smaller id.
    return sorted(workers, key=lambda w: (-fnv_mix(camera, w), w))[0]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Redis:
    def __init__(self, folder):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", folder],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.cli("PING") == "PONG":
                return
            time.sleep(0.05)
        raise RuntimeError("redis-server did not start")

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-p", str(self.port)] + list(args),
                           capture_output=True, text=True)
        return r.stdout.strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--cameras", type=int, default=9)
    p.add_argument("--ttl", type=float, default=5.0)
    p.add_argument("--kills", type=int, default=20)
    p.add_argument("--rest", type=float, default=10.0)
    a = p.parse_args()
    run = os.path.join(a.build, "tools", "ordalo-run")
    plugin = os.path.join(a.build, "tools", "libordalo_cluster_test_plugin.so")
    for f in (run, plugin):
        if not os.path.exists(f):
            sys.exit(f"cluster_failover.py: {f} is missing: build the tests first")
    if shutil.which("redis-server") is None:
        sys.exit("cluster_failover.py: redis-server is missing (scripts/install-deps.sh)")
    folder = tempfile.mkdtemp(prefix="ordalo-cluster-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORDALO_")}
    clip_graph = os.path.join(folder, "clip.json")
    with open(clip_graph, "w") as f:
        json.dump({"source": {"class_name": "SyntheticVideoSource", "next_modules": ["encoder"],
                              "custom_params": {"streams": 1, "frames_per_stream": 25,
                                                "width": 64, "height": 48, "square_size": 8}},
                   "encoder": {"class_name": "VideoWriter",
                               "custom_params": {"path": "clip.mp4", "fps": 25}}}, f)
    subprocess.run([run, clip_graph, "-q"], check=True, env=env, stdout=subprocess.DEVNULL)
    clip = os.path.join(folder, "clip.mp4")

    redis = Redis(folder)
    url = f"redis://127.0.0.1:{redis.port}/bench"
    cameras = [f"cam{i}" for i in range(a.cameras)]
    for c in cameras:
        redis.cli("HSET", "bench:cameras", c, json.dumps({"url": clip}))
    ids = [f"w{i + 1}" for i in range(a.workers)]
    procs = {}
    offsets = {}

    def frames_file(w):
        return os.path.join(folder, f"frames-{w}.jsonl")

    def start(w):
        graph = os.path.join(folder, f"{w}.json")
        with open(graph, "w") as f:
            json.dump({"source": {"class_name": "VideoSource", "next_modules": ["log"],
                                  "custom_params": {"loop": True, "realtime": True}},
                       "log": {"class_name": "FrameLog",
                               "custom_params": {"path": frames_file(w)}}}, f)
        procs[w] = subprocess.Popen(
            [run, graph, "--plugin", plugin, "--cluster", url, "--worker-id", w,
             "--lease-ttl", str(a.ttl), "-q"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def new_frames(w):
        """(camera, t_us) of the lines written since the last call."""
        path = frames_file(w)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            f.seek(offsets.get(w, 0))
            text = f.read()
        end = text.rfind("\n") + 1
        offsets[w] = offsets.get(w, 0) + len(text[:end].encode())
        out = []
        for line in text[:end].splitlines():
            d = json.loads(line)
            out.append((d["camera"], d["t_us"]))
        return out

    last_seen = {}  # (camera, worker) -> t_us of the latest frame

    def collect():
        for w in ids:
            for camera, t in new_frames(w):
                last_seen[(camera, w)] = max(last_seen.get((camera, w), 0), t)

    def settled(live, window_us=400000):
        collect()
        now = mono_us()
        for c in cameras:
            running = {w for w in ids if now - last_seen.get((c, w), 0) <= window_us}
            if running != {owner(c, live)}:
                return False
        return True

    def wait(cond, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if cond():
                return True
            time.sleep(0.02)
        return False

    try:
        for w in ids:
            start(w)
        if not wait(lambda: settled(ids)):
            sys.exit("cluster_failover.py: the cameras did not settle")
        redis.cli("CONFIG", "RESETSTAT")
        redis_cpu = cpu_seconds(redis.proc.pid)
        time.sleep(a.rest)
        redis_cpu = cpu_seconds(redis.proc.pid) - redis_cpu
        stats = redis.cli("INFO", "commandstats")
        calls = {}
        for line in stats.splitlines():
            if line.startswith("cmdstat_"):
                name, rest = line.split(":", 1)
                fields = dict(kv.split("=") for kv in rest.split(","))
                calls[name[len("cmdstat_"):]] = int(fields["calls"])
        per_worker = {k: v / a.rest / a.workers for k, v in sorted(calls.items())}
        # The benchmark's own INFO and CONFIG are not the workers'.
        per_worker = {k: v for k, v in per_worker.items()
                      if not k.startswith(("info", "config"))}
        total = sum(per_worker.values())
        print(f"at rest, {a.workers} workers, {a.cameras} cameras, TTL {a.ttl} s:")
        print(f"  commands per second per worker: {total:.2f} in all "
              f"(eval {per_worker.get('eval', 0):.2f}; inside the scripts: " +
              ", ".join(f"{k} {v:.2f}" for k, v in per_worker.items()
                        if k != "eval") + ")")
        print(f"  redis-server CPU: {redis_cpu / a.rest * 1000:.2f} ms per second "
              f"({redis_cpu:.2f} s in {a.rest:.0f} s of wall time)")

        times = []
        for k in range(a.kills):
            victim = ids[k % len(ids)]
            mine = [c for c in cameras if owner(c, ids) == victim]
            # At any moment of the victim's renewal period, not just after a settle.
            time.sleep(random.uniform(0, a.ttl / 3))
            collect()
            killed = mono_us()
            procs[victim].send_signal(signal.SIGKILL)
            procs[victim].wait()
            others = [w for w in ids if w != victim]

            def resumed():
                collect()
                return all(any(last_seen.get((c, w), 0) >= killed for w in others) for c in mine)

            if not wait(resumed):
                sys.exit("cluster_failover.py: the cameras did not resume")
            # The first frame after the kill of each camera on its new worker.
            firsts = []
            for c in mine:
                t = None
                for w in others:
                    with open(frames_file(w)) as f:
                        for line in f:
                            d = json.loads(line)
                            if d["camera"] == c and d["t_us"] >= killed:
                                t = d["t_us"] if t is None else min(t, d["t_us"])
                                break
                firsts.append(t)
            took = (max(firsts) - killed) / 1e6
            times.append(took)
            print(f"  kill {k + 1:2d} of {victim}: {len(mine)} cameras resumed after {took:.3f} s")
            start(victim)
            if not wait(lambda: settled(ids)):
                sys.exit("cluster_failover.py: the cameras did not settle again")
        print(f"failover, {a.kills} kills, TTL {a.ttl} s: median {statistics.median(times):.3f} s, "
              f"worst {max(times):.3f} s, best {min(times):.3f} s")
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in procs.values():
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        redis.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
