#!/usr/bin/env python3
"""The I2C memory test (T) and the KML export (+) against the simulated unit:
paced to 9600 baud, wall time against the wire's lower bound; unpaced, the
time per frame."""
import tempfile

from common import Sim, build, hex_file, report, run_torvanel


def main():
    build()
    with tempfile.TemporaryDirectory() as work:
        image = work + "/empty.hex"
        hex_file(image, [])
        for name, command in (("KML export +", "+\n"), ("memory test T", "T\n")):
            sim = Sim(work, "--started", "--baud", "9600")
            wall, cpu, status, out = run_torvanel([sim.port, image], command)
            frames = sim.stop()
            report(name + " at 9600 baud", wall, cpu, frames, 9600)
            sim = Sim(work, "--started")
            wall, cpu, status, out = run_torvanel([sim.port, image], command)
            frames = sim.stop()
            print(f"{name} unpaced: wall {wall:.3f} s, {1e6 * wall / len(frames):.1f} us per frame "
                  f"({len(frames)} frames)")
        print("goal: ratio at most 1.02")


if __name__ == "__main__":
    main()
