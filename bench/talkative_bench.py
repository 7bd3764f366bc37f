#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Commands on a unit whose GPS receiver talks, paced at 9600 baud, each as a
ratio to the physical limit: the time a program that loses nothing would need
on the same line. A frame travels the other way from the GPS output: its wire
time counts as it is; the replies' wire time is divided by the share of the
line the GPS output leaves free. On a line that never pauses, a program that
sends a frame only after the whole reply finds an item just begun at every
frame and waits for all of it: the replies' wire time plus a whole mean item
for each exchange (the frame goes out within it). The free share comes from
the simulator's configured output (marlisk-sim --describe-gps); for the
receiver of varied lengths, over the periods the run itself lasted. B is
given as its time against a quiet unit's.

J and I: 256 commands each. + and T are measured on a part of the memory:
the first 100 records of the position log, the first 4 ranges of the test.
The previous build (the program before its reader of the unit's output) runs
beside on a quiet line and, within a time limit, on two receivers.

    bench/talkative_bench.py [--previous REV] [--receivers NAME...] [--no-previous]
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from common import BUILD, ROOT, build, hex_file

BAUD = 9600
BYTE_S = 10 / BAUD
# A receiver: its --gps profile and the simulator's other options.
RECEIVERS = {
    "quiet": ("quiet", []),
    "cycle": ("cycle", []),
    "5hz": ("5hz", []),
    "10hz": ("10hz", []),
    "nonstop": ("nonstop", []),
    "0.5hz": ("0.5hz", []),
    "lengths": ("lengths", []),
    "binary": ("binary", []),
    "cycle-no-checksums": ("cycle", ["--no-checksums"]),
    "nonstop-no-checksums": ("nonstop", ["--no-checksums"]),
    "cycle-strays": ("cycle", ["--stray", "7"]),
}
PREVIOUS_ON = ["quiet", "0.5hz", "cycle", "nonstop"]
PREVIOUS_LIMIT_S = 90


def describe(receiver, seconds=None):
    """(share of the line, mean item in bytes, period in ms) of the receiver's
    configured output; over the first `seconds` of it when given."""
    gps, options = RECEIVERS[receiver]
    if gps == "quiet":
        return 0.0, 0.0, 0
    args = [os.path.join(BUILD, "marlisk-sim"), "--gps", gps, "--baud", str(BAUD), "--describe-gps", *options]
    first = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
    period = int(first[5])
    if seconds is None or period == 0:
        return float(first[1]), float(first[3]), period
    periods = max(1, int(seconds * 1000 / period))
    out = subprocess.run(args + ["--describe-periods", str(periods)], capture_output=True, text=True,
                         check=True).stdout.split()
    return float(out[1]), float(out[3]), period


def limit(frame_bytes, reply_bytes, exchanges, share, mean_item):
    """The bound a row uses, in seconds, and its name."""
    if share >= 1:
        return (reply_bytes + exchanges * mean_item) * BYTE_S, "replies + an item each"
    if share == 0:
        return (frame_bytes + reply_bytes) * BYTE_S, "wire"
    return frame_bytes * BYTE_S + reply_bytes * BYTE_S / (1 - share), "frames + replies / free share"


class Sim:
    def __init__(self, receiver, powered):
        args = [os.path.join(BUILD, "marlisk-sim"), "--baud", str(BAUD)]
        if powered:
            args.append("--started")
        gps, options = RECEIVERS[receiver]
        args += options
        if gps != "quiet":
            args += ["--gps", gps, "--gps-delay-ms", "200" if not powered else "0"]
        elif not powered:
            args += ["--gps-delay-ms", "200"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.port = self.proc.stdout.readline().split()[1]

    def power(self):
        self.proc.send_signal(signal.SIGUSR1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def timed_run(program, sim, image, typed, until, count=1, power_at=None, limit_s=None):
    """Runs `program` with `typed` as its input until its output holds `until`
    `count` times (or it ends); powers the unit on when the output first holds
    `power_at`. Returns (seconds from the start, or from the power-on, to the
    mark; the output), seconds None when the limit passed first."""
    p = subprocess.Popen([program, sim.port, image], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    p.stdin.write(typed.encode())
    p.stdin.close()
    start = time.monotonic()
    out = b""
    result = None
    powered = False
    while True:
        left = None if limit_s is None else start + limit_s - time.monotonic()
        if left is not None and left <= 0:
            break
        ready, _, _ = select.select([p.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        if power_at and not powered and power_at.encode() in out:
            sim.power()
            powered = True
            start = time.monotonic()
        if out.count(until.encode()) >= count:
            result = time.monotonic() - start
            break
    if p.poll() is None:
        p.kill()
    p.wait()
    return result, out.decode(errors="replace")


def commands():
    """(name, typed, mark, marks, frame bytes, reply bytes, exchanges, powered): what each measures."""
    j = "".join("J %x\n" % (n * 8) for n in range(256))
    i = "".join("I %x %x\n" % (0x2000 + n, n & 0xFF) for n in range(256))
    return [
        ("J x256", j, "Torvanel> ", 257, 256 * 3, 256 * 10, 256, True),
        ("I x256", i, "Torvanel> ", 257, 256 * 4, 256 * 2, 256, True),
        ("+ (100 records)", "+\n", " -->\n", 100, 1 + 300 * 3, 4 + 300 * 10, 301, True),
        ("T (4 ranges)", "T\n", "compare complete", 4, 512 * 4 + 64 * 3, 512 * 2 + 64 * 10, 576, True),
        ("B", "B\n", "Everything looks OK", 1, 3, 4 + 5 + 8, 3, False),
        ("C then F (8 pages)", "C F\n", "Update complete", 1, 1 + 1 + 8 * 68 + 8 * 4, 1 + 1 + 8 * 1 + 8 * 66, 17,
         False),
    ]


def measure(program, receiver, image, name, typed, mark, marks, powered, limit_s=None):
    sim = Sim(receiver, powered)
    try:
        if name in ("B", "C then F (8 pages)"):
            return timed_run(program, sim, image, typed, mark, marks, power_at="apply power", limit_s=limit_s)[0]
        return timed_run(program, sim, image, typed, mark, marks, limit_s=limit_s)[0]
    finally:
        sim.stop()


def build_previous(rev):
    """The program at `rev`, built apart; None when it cannot be."""
    src = tempfile.mkdtemp(prefix="torvanel-prev-")
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    out = os.path.join(src, "build")
    subprocess.run(["cmake", "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release", "-DTORVANEL_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j", "8", "--target", "torvanel"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(out, "torvanel")


def previous_rev():
    """The program before its reader: the parent of the commit that removed the talking line."""
    removed = subprocess.run(["git", "-C", ROOT, "rev-list", "-1", "HEAD", "--", "src/protocol/talking_line.cpp"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return removed + "^"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--previous", help="the previous build's revision (default: before the reader)")
    parser.add_argument("--no-previous", action="store_true", help="leave the previous build out")
    parser.add_argument("--receivers", nargs="+", default=list(RECEIVERS), choices=list(RECEIVERS))
    args = parser.parse_args()
    build()
    program = os.path.join(BUILD, "torvanel")
    previous = None if args.no_previous else build_previous(args.previous or previous_rev())
    began = time.monotonic()
    quiet_b = {}
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "fw.hex")
        # Version 106 for model 9, and code pages 3 to 10.
        hex_file(image, [(3 * 64, bytes((i * 37 + 11) & 0xFF for i in range(8 * 64))),
                         (0x1DF8, bytes([1, 0, 6, 0, 0, 0, 9]))])
        print(f"| receiver | share of the line | command | wall | limit (bound) | ratio | previous build |")
        print(f"|---|---|---|---|---|---|---|")
        for receiver in args.receivers:
            share, mean_item, period = describe(receiver)
            for name, typed, mark, marks, frame_bytes, reply_bytes, exchanges, powered in commands():
                wall = measure(program, receiver, image, name, typed, mark, marks, powered)
                before = "—"
                if previous and receiver in PREVIOUS_ON:
                    old = measure(previous, receiver, image, name, typed, mark, marks, powered, PREVIOUS_LIMIT_S)
                    before = f"{old:.1f} s" if old is not None else f"> {PREVIOUS_LIMIT_S} s"
                if wall is None:
                    print(f"| {receiver} | {share:.2f} | {name} | failed | | | {before} |")
                    continue
                if name == "B":
                    if receiver == "quiet":
                        quiet_b["wall"] = wall
                    delta = wall - quiet_b.get("wall", wall)
                    print(f"| {receiver} | {share:.2f} | {name} | {wall:.2f} s | quiet + 1 s | "
                          f"{delta:+.2f} s | {before} |")
                    continue
                run_share = share
                if RECEIVERS[receiver][0] == "lengths":
                    run_share, mean_item, _ = describe(receiver, wall)
                bound, bound_name = limit(frame_bytes, reply_bytes, exchanges, run_share, mean_item)
                print(f"| {receiver} | {run_share:.2f} | {name} | {wall:.2f} s | {bound:.2f} s ({bound_name}) | "
                      f"{wall / bound:.2f} | {before} |")
                sys.stdout.flush()
    print(f"\nwhole run: {(time.monotonic() - began) / 60:.1f} min; goals: ratio at most 1.10 for J, I, + and T, "
          f"B within 1 s of the quiet unit's")


if __name__ == "__main__":
    main()
