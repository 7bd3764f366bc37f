#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The update (F) and the I2C memory test (T) at 9600 baud behind a USB
adapter whose latency timer holds the bytes to the host, against the wire's
lower bound: with the 16 ms many adapters hold by default, and with the 1 ms
of their low-latency mode. Each T run takes minutes of wall time.

    bench/latency_bench.py [--latency MS ...] [--commands F T]
"""
import argparse
import sys
import tempfile

from common import Sim, build, full_image, hex_file, report, run_torvanel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency", type=int, nargs="+", default=[16, 1], help="latency timers in ms (16 1)")
    parser.add_argument("--commands", nargs="+", default=["F", "T"], choices=["F", "T"], help="commands (F T)")
    args = parser.parse_args()
    build()
    with tempfile.TemporaryDirectory() as work:
        full = work + "/full.hex"
        full_image(full)
        empty = work + "/empty.hex"
        hex_file(empty, [])
        runs = {"F": ([full, "-ee"], "F\n"), "T": ([empty], "T\n")}
        for command in args.commands:
            image_args, typed = runs[command]
            for ms in args.latency:
                sim = Sim(work, "--started", "--baud", "9600", "--adapter-latency-ms", str(ms))
                wall, cpu, status, out = run_torvanel([sim.port, *image_args], typed)
                frames = sim.stop()
                if status != 0:
                    sys.exit(f"{command} failed:\n" + out[-400:])
                report(f"{command} at 9600 baud, adapter latency {ms} ms", wall, cpu, frames, 9600)
                sys.stdout.flush()


if __name__ == "__main__":
    main()
