# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared pieces of the benchmarks: build, start the simulated unit, run torvanel."""
import os
import random
import select
import signal
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target", "torvanel",
                    "marlisk-sim"], check=True, stdout=subprocess.DEVNULL)


def hex_file(path, regions):
    """Writes an Intel HEX file of {address: bytes} in 16-byte records."""
    with open(path, "w") as f:
        for base, data in regions:
            for at in range(0, len(data), 16):
                chunk = data[at:at + 16]
                a = base + at
                rec = [len(chunk), a >> 8 & 0xFF, a & 0xFF, 0] + list(chunk)
                f.write(":" + "".join("%02X" % b for b in rec) + "%02X\n" % (-sum(rec) & 0xFF))
        f.write(":00000001FF\n")


def full_image(path, seed=1):
    rng = random.Random(seed)
    regions = [(3 * 64, bytes(rng.randrange(256) for _ in range(109 * 64))),
               (264 * 64, bytes(rng.randrange(256) for _ in range(4 * 64)))]
    hex_file(path, regions)


class Sim:
    def __init__(self, work, *options):
        self.log = os.path.join(work, "frames.log")
        self.proc = subprocess.Popen([os.path.join(BUILD, "marlisk-sim"), "--frame-log", self.log, *options],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = line.split()[1]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        with open(self.log) as f:
            return [l.rstrip("\n") for l in f if not l.startswith("# ")]


def run_powered(cmd, stdin_text, sim, timeout):
    """Runs cmd with stdin_text as its input and powers the simulated unit on
    each time the program asks for power, as a user would: the unit's power-on
    signal counts only once the program is waiting for it. Returns (status,
    output); status is "hung" when the program is still running at timeout."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    p.stdin.write(stdin_text.encode())
    p.stdin.close()
    out = b""
    asked = 0
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            p.kill()
            p.wait()
            return "hung", out.decode(errors="replace")
        ready, _, _ = select.select([p.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        for _ in range(out.count(b"apply power") - asked):
            sim.proc.send_signal(signal.SIGUSR1)
            asked += 1
    return p.wait(), out.decode(errors="replace")


def run_torvanel(args, stdin_text):
    """Runs torvanel; returns (wall seconds, cpu seconds, status, output)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.run([os.path.join(BUILD, "torvanel"), *args], input=stdin_text, capture_output=True, text=True,
                       errors="replace")
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, p.returncode, p.stdout


# Bytes on the wire for each frame kind, in both directions: the frame and the
# reply the unit gives it.
def wire_bytes(frames):
    total = 0
    for f in frames:
        kind = f[0]
        payload = len(f) // 2 - 1 if " " in f else 0
        sent = 1 + payload
        reply = {"B": 1, "W": 1, "X": 1, "R": 66, "J": 10, "I": 2, "?": 4}.get(kind, 0)
        total += sent + reply
    return total


def report(name, wall, cpu, frames, baud):
    wire = wire_bytes(frames) * 10 / baud
    print(f"{name}: wall {wall:.3f} s, wire lower bound {wire:.3f} s, ratio {wall / wire:.4f}, "
          f"cpu {cpu:.3f} s ({100 * cpu / wall:.2f} % of wall), {len(frames)} frames")
