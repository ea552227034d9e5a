#!/usr/bin/env python3
"""The backup benchmark program end to end on a small tree: three phases, their figures, every restored
byte compared; the refusal of a work folder that is not empty; and the on-demand mode on a small folder
(its three measures beside the local disk, or its refusal where /dev/fuse is missing).

    smoke_test.py PROGRAM               the backup phases and the busy work folder
    smoke_test.py PROGRAM --on-demand   the on-demand mode
"""
import json
import os
import subprocess
import sys
import tempfile

PHASES = ["full-backup", "unchanged-backup", "restore"]
KEYS = ["phase", "wallSeconds", "pauseSeconds", "preparationWaitSeconds", "afterLastUploadSeconds", "flushSeconds",
        "cpuSeconds", "peakRssBytes", "bytes"]


def make_tree(root):
    """84 MiB of compressible bytes (the first backup must reach the upload gate), a nested text file with
    a hard link beside it, an empty file and a symbolic link."""
    os.makedirs(os.path.join(root, "nested"))
    block = bytes((i * 7) % 251 for i in range(1 << 16))
    with open(os.path.join(root, "large.bin"), "wb") as f:
        for _ in range(84 * 16):
            f.write(block)
    with open(os.path.join(root, "nested", "notes.txt"), "w") as f:
        f.write("notes\n" * 1000)
    os.link(os.path.join(root, "nested", "notes.txt"), os.path.join(root, "hard-link.txt"))
    open(os.path.join(root, "empty"), "w").close()
    os.symlink("nested/notes.txt", os.path.join(root, "link"))
    return sum(os.lstat(os.path.join(folder, name)).st_size
               for folder, _, names in os.walk(root) for name in names
               if not os.path.islink(os.path.join(folder, name)))


ON_DEMAND_PHASES = ["on-demand-first-listing", "on-demand-listing", "on-demand-first-open"]


def check_on_demand(program, work, failures):
    """A 2 MB file and 50 items, two runs: each measure's line with its runs, its peer and their ratio."""
    environment = dict(os.environ, TESS_BENCHMARK_ON_DEMAND_BYTES="2000000", TESS_BENCHMARK_ON_DEMAND_ITEMS="50",
                       TESS_BENCHMARK_ON_DEMAND_RUNS="2")
    run = subprocess.run([program, "--on-demand", work], capture_output=True, text=True, timeout=300,
                         env=environment)
    if not os.path.exists("/dev/fuse"):
        if run.returncode != 3 or "/dev/fuse is missing" not in run.stderr or run.stdout.strip():
            failures.append("on-demand without /dev/fuse: status %d\n%s" % (run.returncode, run.stderr[-3000:]))
        return
    if run.returncode != 0:
        failures.append("on-demand: exit status %d\n%s" % (run.returncode, run.stderr[-3000:]))
        return
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    if [line.get("phase") for line in lines] != ON_DEMAND_PHASES:
        failures.append("on-demand: phases %s" % run.stdout)
        return
    for line in lines:
        runs = 1 if line["phase"] == "on-demand-first-listing" else 2
        if not (len(line["runs"]) == runs and len(line["peerRuns"]) == 2 and line["wallSeconds"] > 0 and
                line["peerWallSeconds"] > 0 and abs(line["ratio"] - line["wallSeconds"] / line["peerWallSeconds"]) <= 1e-9 * line["ratio"]):
            failures.append("on-demand: figures %s" % line)
    if lines[2]["bytes"] != 2000000 or lines[0]["items"] != 50:
        failures.append("on-demand: sizes %s" % run.stdout)


def main():
    program = sys.argv[1]
    failures = []
    if sys.argv[2:] == ["--on-demand"]:
        with tempfile.TemporaryDirectory(prefix="tess-on-demand-smoke-") as scratch:
            check_on_demand(program, os.path.join(scratch, "work"), failures)
        for failure in failures:
            print(failure, file=sys.stderr)
        return 1 if failures else 0
    with tempfile.TemporaryDirectory(prefix="tess-backup-smoke-") as scratch:
        source = os.path.join(scratch, "source")
        os.makedirs(source)
        tree_bytes = make_tree(source)

        cases = [
            ("a small tree goes up, stays unchanged and comes back byte for byte", os.path.join(scratch, "work"),
             lambda folder: None, 0),
            ("a work folder that is not empty is refused", os.path.join(scratch, "busy"),
             lambda folder: (os.makedirs(folder), open(os.path.join(folder, "kept"), "w").close()), 1),
        ]
        for name, work, arrange, expected_status in cases:
            arrange(work)
            run = subprocess.run([program, source, work], capture_output=True, text=True, timeout=600)
            if run.returncode != expected_status:
                failures.append("%s: exit status %d, expected %d\n%s" % (name, run.returncode, expected_status,
                                                                         run.stderr[-3000:]))
                continue
            if expected_status != 0:
                if run.stdout.strip():
                    failures.append("%s: printed figures: %s" % (name, run.stdout))
                continue
            lines = [json.loads(line) for line in run.stdout.splitlines()]
            if [line.get("phase") for line in lines] != PHASES:
                failures.append("%s: phases %s" % (name, run.stdout))
                continue
            for line in lines:
                if list(line.keys()) != KEYS:
                    failures.append("%s: keys %s" % (name, list(line.keys())))
                if line["bytes"] != tree_bytes:
                    failures.append("%s: %s covered %d bytes, the tree holds %d" % (name, line["phase"], line["bytes"],
                                                                                  tree_bytes))
                if not (line["wallSeconds"] > 0 and 0 <= line["pauseSeconds"] <= line["wallSeconds"] and
                        line["cpuSeconds"] >= 0 and line["peakRssBytes"] > 0):
                    failures.append("%s: figures %s" % (name, line))
                # Only the restore flushes what it restored, once, within its own time.
                flushes = line["phase"] == "restore"
                if not (0 <= line["flushSeconds"] <= line["wallSeconds"] and (line["flushSeconds"] > 0) == flushes):
                    failures.append("%s: %s flushSeconds %s" % (name, line["phase"], line["flushSeconds"]))
                # Only the full backup sends payloads; its publication and checkpoint come after the last.
                sends = line["phase"] == "full-backup"
                if not (0 <= line["afterLastUploadSeconds"] < line["wallSeconds"] and
                        (line["afterLastUploadSeconds"] > 0) == sends):
                    failures.append("%s: %s afterLastUploadSeconds %s" % (name, line["phase"],
                                                                          line["afterLastUploadSeconds"]))
            if not os.path.isfile(os.path.join(work, "restore", source.lstrip("/"), "nested", "notes.txt")):
                failures.append("%s: no restored tree under the work folder" % name)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
