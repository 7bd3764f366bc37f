#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A full update (109 code pages, 4 EEPROM pages) against the simulated unit:
paced to 9600 baud it prints the wall time against the wire's lower bound and
the program's CPU time; unpaced it prints the time per page."""
import sys
import tempfile

from common import Sim, build, full_image, report, run_torvanel

GOAL_RATIO = 1.02
GOAL_CPU = 0.02


def main():
    build()
    with tempfile.TemporaryDirectory() as work:
        image = work + "/full.hex"
        full_image(image)
        sim = Sim(work, "--started", "--baud", "9600")
        wall, cpu, status, out = run_torvanel([sim.port, image, "-ee"], "F\n")
        frames = sim.stop()
        if status != 0:
            sys.exit("update failed:\n" + out[-400:])
        report("update at 9600 baud", wall, cpu, frames, 9600)
        sim = Sim(work, "--started")
        wall, cpu, status, out = run_torvanel([sim.port, image, "-ee"], "F\n")
        frames = sim.stop()
        pages = sum(1 for f in frames if f[0] in "WXR")
        print(f"update unpaced: wall {wall:.3f} s, {1000 * wall / pages:.3f} ms per page ({pages} page frames), "
              f"cpu {cpu:.3f} s")
        print(f"goals: ratio at most {GOAL_RATIO}, cpu under {100 * GOAL_CPU:.0f} % of wall")


if __name__ == "__main__":
    main()
