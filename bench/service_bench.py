#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The I2C memory test (T) and the KML export (+) against the simulated unit:
paced to 9600 baud, wall time against the wire's lower bound; unpaced, the
time per frame. With --chatter-ms, each runs once more, paced, on a unit that
relays a GPS sentence every MS ms all the while: there every read is asked
between sentences and twice, so a run takes minutes; its output must equal
the quiet unit's.

    bench/service_bench.py [--chatter-ms MS] [--commands + T]
"""
import argparse
import sys
import tempfile

from common import Sim, build, hex_file, report, run_torvanel

COMMANDS = {"+": ("KML export +", "+\n"), "T": ("memory test T", "T\n")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chatter-ms", type=int, help="also on a unit that sends a sentence every MS ms")
    parser.add_argument("--commands", nargs="+", default=["+", "T"], choices=["+", "T"], help="commands (+ T)")
    args = parser.parse_args()
    build()
    with tempfile.TemporaryDirectory() as work:
        image = work + "/empty.hex"
        hex_file(image, [])
        for command in args.commands:
            name, typed = COMMANDS[command]
            sim = Sim(work, "--started", "--baud", "9600")
            wall, cpu, status, quiet_out = run_torvanel([sim.port, image], typed)
            frames = sim.stop()
            report(name + " at 9600 baud", wall, cpu, frames, 9600)
            sim = Sim(work, "--started")
            wall, cpu, status, out = run_torvanel([sim.port, image], typed)
            frames = sim.stop()
            print(f"{name} unpaced: wall {wall:.3f} s, {1e6 * wall / len(frames):.1f} us per frame "
                  f"({len(frames)} frames)")
            if args.chatter_ms:
                sim = Sim(work, "--power-on-ms", "0", "--gps-delay-ms", "0", "--chatter-ms", str(args.chatter_ms),
                          "--baud", "9600")
                wall, cpu, status, out = run_torvanel([sim.port, image], typed)
                frames = sim.stop()
                same = "the same output as the quiet unit" if out == quiet_out else "OUTPUT DIFFERS"
                print(f"{name} at 9600 baud, a sentence every {args.chatter_ms} ms: wall {wall:.1f} s, "
                      f"{len(frames)} frames, {1000 * wall / len(frames):.1f} ms per frame, status {status}, {same}")
                if out != quiet_out:
                    sys.stdout.write(out[-600:])
            sys.stdout.flush()
        print("goal: ratio at most 1.02")


if __name__ == "__main__":
    main()
