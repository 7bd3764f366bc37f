#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Fault soak: many updates against the simulated unit, each with one random
fault, and a check of each outcome. Either the update completes (status 0, the
unit's memory equal to the image) or it fails with a message and status 1 and
no frame reaches the unit after the one that failed. Prints the counts by fault
and outcome, and "nothing lost" only when every run is one of the two.

    bench/soak.py [--count N] [--seed S] [--build DIR]
"""
import argparse
import collections
import os
import random
import sys
import tempfile

import common

# Each run is the session "B F" on a small image: the device check, then the update.
CODE_PAGES = [3, 4, 5, 9, 40, 111]
EEPROM_PAGES = [264, 267]


def image(rng, path):
    regions = [(p * 64, bytes(rng.randrange(256) for _ in range(64))) for p in CODE_PAGES + EEPROM_PAGES]
    version = [1, 0, 6, 0, 0, 0, 9]
    regions.append((0x1DF8, bytes(version)))
    common.hex_file(path, regions)
    data = {}
    for base, chunk in regions:
        for i, b in enumerate(chunk):
            data[base + i] = b
    return data


def one_run(rng, work, build):
    data = image(rng, work + "/fw.hex")
    fault = rng.choice(["nak", "corrupt", "hangup", "noise", "none"])
    options = ["--gps-delay-ms", "20", "--dump-flash", work + "/flash.bin",
               "--dump-eeprom", work + "/ee.bin"]
    # The frames of a complete run, in order.
    planned = ["B"] + ["W"] * len(CODE_PAGES) + ["X"] * len(EEPROM_PAGES) + ["R"] * len(CODE_PAGES)
    failing = None  # index in `planned` of the frame that must fail
    if fault == "nak":
        at = rng.randrange(len(planned))
        kind = planned[at]
        options += ["--nak", f"{kind}:{planned[:at + 1].count(kind)}"]
        failing = at
    elif fault == "corrupt":
        page = rng.choice(CODE_PAGES)
        options += ["--corrupt", f"{page}:{rng.randrange(64)}"]
        failing = len(planned) - len(CODE_PAGES) + CODE_PAGES.index(page)
    elif fault == "hangup":
        hangup = rng.randrange(1, len(planned) + 4)  # the device check's frames come first
        options += ["--hangup-after", str(hangup)]
    elif fault == "noise":
        options += ["--noise", str(rng.randrange(1, 300))]
    sim = common.Sim(work, *options)
    status, out = common.run_powered([os.path.join(build, "torvanel"), sim.port, work + "/fw.hex", "-ee"], "B F\n",
                                     sim, 60)
    frames = sim.stop()
    update_frames = [f for f in frames if f[0] in "BWXR"]
    if status == 0 and "\nUpdate complete\n" in out:
        flash = open(work + "/flash.bin", "rb").read()
        ee = open(work + "/ee.bin", "rb").read()
        good = all(flash[a] == data.get(a, 0) for p in CODE_PAGES for a in range(p * 64, p * 64 + 64))
        good = good and all(ee[a - 264 * 64] == data.get(a, 0) for p in EEPROM_PAGES for a in range(p * 64, p * 64 + 64))
        outcome = "complete" if good else "WRONG BYTES REPORTED AS COMPLETE"
    elif status == 1 and ("Error" in out or "error, address" in out):
        # The unit logs nothing once it has hung up; else the frame that failed is the last.
        if fault == "hangup":
            stopped = len(frames) == hangup
        else:
            stopped = failing is not None and len(update_frames) == failing + 1
        outcome = "failed, stopped" if stopped else f"FAILED BUT SENT ON ({len(update_frames)} update frames)"
    else:
        outcome = f"UNEXPECTED (status {status})"
    return fault, outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build", default=None, help="a build with torvanel and marlisk-sim (else one is made)")
    args = ap.parse_args()
    if args.build:
        common.BUILD = os.path.abspath(args.build)
    else:
        common.build()
    rng = random.Random(args.seed)
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as work:
        for _ in range(args.count):
            counts[one_run(rng, work, common.BUILD)] += 1
    lost = False
    for (fault, outcome), n in sorted(counts.items()):
        print(f"{fault:8} {outcome:40} {n}")
        lost = lost or outcome not in ("complete", "failed, stopped")
    if lost:
        print("SOMETHING LOST")
        sys.exit(1)
    print(f"nothing lost ({args.count} runs, seed {args.seed})")


if __name__ == "__main__":
    main()
