#!/usr/bin/python3
"""A long run of a live camera service, with its faults: a live MPEG-TS stream
over UDP whose sender is restarted every minute, analysed and published at
QoS 1 to a mosquitto broker that is restarted every 150 s, counted on a
subscriber's side. At the end it checks that every message was delivered or
counted lost, exactly, and prints the run's figures, with the runner's memory,
file descriptors and threads sampled over the run.

  scripts/soak_live.py [--seconds 600] [--sender-every 60] [--broker-every 150]
                       [--build build]

Needs ffmpeg, mosquitto_sub and mosquitto_pub (scripts/install-deps.sh soak)
and a build of ordalo-run with the example, media and broker modules.
Everything runs on 127.0.0.1 ports that were free a moment before, in a
temporary folder.
"""
import argparse
import getpass
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MOSQUITTO = "/usr/sbin/mosquitto"


def free_port(kind):
    """A loopback port nobody uses now, below the kernel's range of ephemeral
    ports: a server restarted on it finds it still free, as no outgoing
    connection takes it meanwhile."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    high = max(11000, ephemeral_low) - 1
    for _ in range(200):
        port = random.randint(10000, high)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def wait_for_tcp(port, deadline_s=10.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Broker:
    """mosquitto with persistence, so that a restart keeps the subscriber's
    queued QoS 1 messages: the subscriber's count is then a true count of what
    the broker acknowledged."""

    def __init__(self, folder, port):
        self.port = port
        self.conf = os.path.join(folder, "mosquitto.conf")
        self.log = open(os.path.join(folder, "mosquitto.log"), "ab")
        with open(self.conf, "w") as f:
            # Started as root, mosquitto would become the user "mosquitto",
            # which cannot save its database in our folder: stay who we are.
            f.write(f"user {getpass.getuser()}\n"
                    f"listener {port} 127.0.0.1\nallow_anonymous true\n"
                    f"persistence true\npersistence_location {folder}/\n"
                    "max_queued_messages 0\nmax_inflight_messages 0\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        if not wait_for_tcp(self.port):
            raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.proc = None


class Sender:
    """ffmpeg sending a clip in a loop, in real time, as MPEG-TS over UDP."""

    def __init__(self, folder, clip, port):
        self.cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                    "-i", clip, "-c", "copy", "-f", "mpegts",
                    f"udp://127.0.0.1:{port}?pkt_size=1316"]
        self.log = open(os.path.join(folder, "sender.log"), "ab")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc = None


def make_clip(path):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=25", "-t", "20", "-c:v", "libx264", "-g", "25",
                    "-pix_fmt", "yuv420p", "-y", path], check=True)


def write_graph(path, udp_port, broker_port):
    graph = {
        "source": {
            "class_name": "VideoSource",
            "next_modules": ["preprocess"],
            "custom_params": {"urls": [f"udp://127.0.0.1:{udp_port}"], "pixel_format": "grey",
                              "stream_ids": ["cam0"], "io_timeout_ms": 2000,
                              "reconnect_delay_ms": 200, "max_reconnect_delay_ms": 1000},
        },
        "preprocess": {"class_name": "Downscale", "next_modules": ["detector"],
                       "custom_params": {"factor": 2}},
        "detector": {"class_name": "FrameDiffDetector", "next_modules": ["mqtt"]},
        "mqtt": {
            "class_name": "MqttPublisher",
            "custom_params": {"port": str(broker_port), "qos": "1", "topic": "soak/{stream_id}",
                              "client_id": "soak-publisher", "reconnect_min_s": "1",
                              "reconnect_max_s": "2", "close_timeout_ms": "20000"},
        },
    }
    with open(path, "w") as f:
        json.dump(graph, f, indent=1)


def sample(pid):
    """(RSS in MiB, open file descriptors, threads) of a running process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


def deliveries_of(report, module):
    """The publisher's (sent, lost, pending) from ordalo-run's JSON report."""
    for entry in report.get("deliveries", []):
        if entry.get("module", "").endswith(module):
            return entry.get("sent", 0), entry.get("lost", 0), entry.get("pending", 0)
    raise KeyError(f"no deliveries of [{module}] in the report")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--sender-every", type=int, default=60)
    parser.add_argument("--broker-every", type=int, default=150)
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    runner = os.path.abspath(os.path.join(args.build, "tools", "ordalo-run"))

    folder = tempfile.mkdtemp(prefix="ordalo-soak-")
    clip = os.path.join(folder, "clip.mp4")
    make_clip(clip)
    udp_port = free_port(socket.SOCK_DGRAM)
    broker_port = free_port(socket.SOCK_STREAM)
    graph = os.path.join(folder, "soak.json")
    write_graph(graph, udp_port, broker_port)

    broker = Broker(folder, broker_port)
    broker.start()
    received_path = os.path.join(folder, "received.txt")
    received = open(received_path, "wb")
    # A persistent session (-c with a fixed id) at QoS 1: what the broker
    # acknowledged while the subscriber was away still reaches it.
    subscriber = subprocess.Popen(
        ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1", "-c", "-i",
         "soak-subscriber", "-t", "soak/#"], stdout=received, stderr=subprocess.DEVNULL)
    # A message to a topic nobody has subscribed to yet is dropped by the
    # broker: start only once a probe has come through to the subscriber.
    deadline = time.monotonic() + 30
    while True:
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", "1",
                        "-t", "soak/probe", "-m", "probe"], check=True)
        time.sleep(0.2)
        with open(received_path, "rb") as f:
            if b"probe" in f.read():
                break
        if time.monotonic() > deadline:
            raise RuntimeError("the subscriber did not subscribe")
    sender = Sender(folder, clip, udp_port)
    sender.start()

    run_log = open(os.path.join(folder, "run.log"), "wb")
    report_path = os.path.join(folder, "report.json")
    with open(report_path, "wb") as report_out:
        run = subprocess.Popen([runner, "--json", "-q", "--duration", str(args.seconds), graph],
                               stdout=report_out, stderr=run_log, cwd=folder)
        start = time.monotonic()
        samples = []
        sender_restarts = broker_restarts = 0
        next_sender = start + args.sender_every
        next_broker = start + args.broker_every
        next_sample = start + 10
        while run.poll() is None:
            now = time.monotonic()
            if now >= next_sender and now - start < args.seconds - 5:
                sender.stop()
                time.sleep(3.0)  # an outage longer than io_timeout_ms
                sender.start()
                sender_restarts += 1
                next_sender += args.sender_every
            if now >= next_broker and now - start < args.seconds - 5:
                broker.stop()
                time.sleep(2.0)
                broker.start()
                broker_restarts += 1
                next_broker += args.broker_every
            # Samples of the run itself, not of its stop after --seconds.
            if now >= next_sample and now - start < args.seconds:
                try:
                    samples.append((now - start,) + sample(run.pid))
                except OSError:
                    pass
                next_sample += 10
            time.sleep(0.2)
        code = run.returncode
    sender.stop()
    # Let the subscriber take what the broker still holds for it.
    time.sleep(5.0)
    subscriber.send_signal(signal.SIGINT)
    subscriber.wait(timeout=30)
    received.close()
    broker.stop()

    with open(report_path) as f:
        report = json.load(f)
    sent, lost, pending = deliveries_of(report, "mqtt")
    published = sent + lost + pending
    keys = []
    with open(received_path, errors="replace") as f:
        for line in f:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            keys.append((message["stream_id"], message["pts"]))
    unique = len(set(keys))

    print(f"soak: {args.seconds} s, sender restarted {sender_restarts} times, "
          f"broker restarted {broker_restarts} times, ordalo-run exit {code}")
    print(f"messages: published {published}, delivered {sent}, lost {lost}, pending {pending}; "
          f"subscriber received {len(keys)} ({unique} distinct, {len(keys) - unique} repeated)")
    with open(os.path.join(folder, "samples.csv"), "w") as f:
        f.write("seconds,rss_mib,fds,threads\n")
        for row in samples:
            f.write("%.0f,%.1f,%d,%d\n" % row)
    warm = [s for s in samples if s[0] >= 60]
    for name, column in (("RSS MiB", 1), ("fds", 2), ("threads", 3)):
        values = [s[column] for s in warm]
        if values:
            half = values[len(values) // 2:]
            print(f"{name}: after warm-up min {min(values):.1f}, median "
                  f"{statistics.median(values):.1f}, max {max(values):.1f}, "
                  f"first {values[0]:.1f}, last {values[-1]:.1f}; second half "
                  f"{min(half):.1f} to {max(half):.1f}")
    print(f"folder: {folder}")
    # Every message counted delivered arrived; one counted lost may still have
    # arrived (the broker took it and went down before it could say so).
    ok = pending == 0 and sent <= unique <= sent + lost
    if not ok:
        print("soak: FAILED: the subscriber's count does not fit the publisher's", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
