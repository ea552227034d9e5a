#!/usr/bin/env python3
"""The whole backup and restore of a tree, beside restic, borg, cat and cp -a over the same tree in the same run.

Build (Release, no sanitizers) and run:
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESS_SANITIZE=OFF -DTESS_BUILD_BENCHMARKS=ON
    cmake --build build/release --target tessellarium-backup-benchmark
    benchmarks/backup/backup_benchmark.py --root /var/tmp/tess-backup-bench

Two trees are generated under ROOT (kept for the next run; --regenerate makes them again):
  mixed: about 1 GiB of text, binaries, already-compressed media (random bytes in .jpg and .zip files),
         a few large files and thousands of small ones;
  many:  100,000 small files (0 to 4 KiB) in folders of 100; a smaller count (--many-files) also gets one
         large file so that the tree reaches the upload gate's 80 MiB and the first backup goes up.
Each round runs, tree by tree and one after another: `cat` of every file to /dev/null, `cp -a` of the
tree (and once more followed by a flush of the copy's file system, `sync -f`, the durable floor a restore
meets where the disk is slower than the copy), restic (Debian's 0.14) and borg (Debian's 1.2) each backing
the tree up to a fresh local repository twice (full, then unchanged) and restoring it, and tessellarium-backup-benchmark (full
backup, unchanged backup, restore with every byte compared, and a second restore of the same snapshot
right after it, the warm restore). A peer that is not installed is skipped
with a line (`scripts/setup --benchmark-peers` installs both). Rounds interleave the programs so that a change of the machine's load touches
all of them; the figures are the medians of the rounds. Everything runs on a warm page cache (the trees
were just written or read), so the ratios compare the work done, not the disk, save two: the restore
ends with a flush of what it wrote, which the flushed copy waits for too, and it reads the daemon's stored
data from the device, since the daemon writes its sector files past the page cache. The warm restore
(`restore-2`, into a folder beside the first restore's) finds what the first one read in the page
cache: it is measured against `cp -a`, which reads a tree the page cache holds too.

Per phase the table shows ours beside every peer: wall time, and for ours the wall time outside the
engine's own pauses between packages (the program's pauseSeconds, measured around each pause),
for the restore the wall time before its final flush (flushSeconds, measured around the flush; the
copy's `sync -f` is timed alone beside it) and the CPU of the engine and the daemon together.

The program runs with --without-pauses, so each round also gives `full-no-pauses`: the same full
backup into a fresh daemon with the pauses between packages at 0 (the engine's own work), printed beside
restic. --growth COUNTS measures small-file trees of those counts instead (time and memory a file).
--upload-floor adds, once a round and tree, the daemon-bound floor of the upload phase
(benchmarks/local-daemon/tessellarium-upload-floor: one small upload's round trip with a client that does
nothing else), printed beside the full backup's time a file.

Targets (ratios of medians, mixed tree unless said): full backup outside the pauses <= 2x restic's wall
time; full backup CPU (engine + daemon) <= 2x restic's; restore <= 2x cp -a; on both trees: the
restore <= 1x cp -a then flushed, its CPU (engine + daemon) <= restic's, the warm restore <= 1.5x cp -a,
unchanged backup < restic's; the engine's peak resident memory < 500 MiB in every phase of every tree.
"""
import argparse
import json
import multiprocessing
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30
MEMORY_LIMIT = 500 * MIB


# ---- Trees ----

WORDS = ("backup restore snapshot manifest payload daemon folder file bytes stream version record entry "
         "scan gate upload publish archive journal cache shard slab contract host network sector proof "
         "the a of and to in is that for it as with was on be by this are or from at which an have not "
         "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
         "et dolore magna aliqua enim ad minim veniam quis nostrud exercitation ullamco laboris nisi").split()


def text_bytes(rng, size):
    """Prose-like text: compresses about 3:1, as source code and documents do."""
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 18))) + " %d\n" % rng.randint(0, 1 << 30)
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def binary_bytes(rng, size):
    """Executable-like bytes: runs of zeros and repeated tables between random stretches."""
    chunks = []
    total = 0
    table = rng.randbytes(4096)
    while total < size:
        kind = rng.random()
        length = rng.randint(256, 16384)
        if kind < 0.45:
            chunk = rng.randbytes(length)
        elif kind < 0.7:
            chunk = bytes(length)
        else:
            start = rng.randint(0, 2048)
            chunk = (table[start:] * (length // max(1, 4096 - start) + 1))[:length]
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)[:size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_mixed_tree(root, total_bytes):
    rng = random.Random(1)
    scale = total_bytes / GIB
    written = 0
    # A few large files: one incompressible, one text, one binary.
    for name, maker, size in (("large/video.mp4", lambda n: os.urandom(n), 160 * MIB),
                              ("large/server.log", lambda n: text_bytes(rng, n), 96 * MIB),
                              ("large/disk-image.bin", lambda n: binary_bytes(rng, n), 96 * MIB)):
        size = int(size * scale)
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left > 0:
                step = min(left, 8 * MIB)
                f.write(maker(step))
                left -= step
        written += size
    # Already-compressed media: random bytes in .jpg and .zip files of 0.5 to 8 MiB.
    media = int(320 * MIB * scale)
    i = 0
    while media > 0:
        size = min(media, rng.randint(MIB // 2, 8 * MIB))
        write(os.path.join(root, "media", "album-%02d" % (i // 20), "photo-%04d.%s" % (i, "jpg" if i % 3 else "zip")),
              os.urandom(size))
        media -= size
        written += size
        i += 1
    # Binaries of 64 KiB to 4 MiB.
    binaries = int(160 * MIB * scale)
    i = 0
    while binaries > 0:
        size = min(binaries, rng.randint(64 * 1024, 4 * MIB))
        write(os.path.join(root, "bin", "tool-%03d%s" % (i, ".so" if i % 4 == 0 else "")), binary_bytes(rng, size))
        binaries -= size
        written += size
        i += 1
    # Thousands of small files (text and binary, 0 to 64 KiB) in a nested source tree; the rest of the
    # budget goes to mid-sized documents.
    small_count = max(100, int(6000 * scale))
    for i in range(small_count):
        size = int(rng.paretovariate(1.2) * 1024) % (64 * 1024)
        folder = os.path.join(root, "src", "module-%02d" % (i % 40), "pkg-%02d" % (i // 40 % 8))
        if i % 5 == 0:
            write(os.path.join(folder, "data-%05d.bin" % i), binary_bytes(rng, size))
        else:
            write(os.path.join(folder, "file-%05d.%s" % (i, ("c", "h", "py", "md")[i % 4])), text_bytes(rng, size))
        written += size
    i = 0
    while written < total_bytes:
        size = min(total_bytes - written, rng.randint(64 * 1024, 2 * MIB))
        write(os.path.join(root, "docs", "section-%02d" % (i // 50), "doc-%04d.txt" % i), text_bytes(rng, size))
        written += size
        i += 1


def make_many_tree(root, files):
    rng = random.Random(2)
    total = 0
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 10000), "e%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        size = rng.randint(0, 4096)
        with open(os.path.join(folder, "file-%06d.txt" % i), "wb") as f:
            f.write(text_bytes(rng, size) if i % 2 else rng.randbytes(size))
        total += size
    # The first backup goes up only once the changes reach the upload gate (two slabs, 80 MiB); a
    # smaller tree gets one large file that takes it over.
    if total < 96 * MIB:
        with open(os.path.join(root, "ballast.bin"), "wb") as f:
            f.write(os.urandom(96 * MIB - total))


def ensure_tree(root, name, maker, argument, regenerate):
    path = os.path.join(root, "trees", name)
    marker = path + ".complete"
    wanted = "%s %s\n" % (name, argument)
    if not regenerate and os.path.exists(marker) and open(marker).read() == wanted:
        # A tree shared between roots is a symbolic link to its folder; restic and borg would back up the
        # link itself (one entry) rather than the files under it, so every program is given the folder.
        return os.path.realpath(path)
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(marker):
        os.remove(marker)
    print("generating the %s tree in %s ..." % (name, path), file=sys.stderr, flush=True)
    os.makedirs(path)
    # In a child process: the generator's memory would otherwise count in the peak memory of every
    # program this process starts later (a child's high-water mark starts at its parent's size).
    child = multiprocessing.Process(target=maker, args=(path, argument))
    child.start()
    child.join()
    if child.exitcode != 0:
        sys.exit("generating the %s tree failed" % name)
    with open(marker, "w") as f:
        f.write(wanted)
    return path


def tree_figures(path):
    files = 0
    size = 0
    for folder, _, names in os.walk(path):
        for n in names:
            st = os.lstat(os.path.join(folder, n))
            files += 1
            size += st.st_size
    return files, size


# ---- Measured runs ----

def timed(command, env=None, stdout=subprocess.DEVNULL, cwd=None):
    """Wall seconds, CPU seconds and peak resident bytes of one command (and its waited children)."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode(errors="replace")
    output = process.stdout.read().decode(errors="replace") if stdout == subprocess.PIPE else ""
    if process.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), process.returncode, error[-2000:]))
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss * 1024,
            "output": output, "error": error}


def run_cat(tree):
    return timed(["sh", "-c", 'find "$1" -type f -print0 | xargs -0 cat > /dev/null', "sh", tree])


def run_cp(tree, work):
    target = os.path.join(work, "cp-copy")
    result = timed(["cp", "-a", tree, target])
    # The same copy made durable: a restore says it succeeded only once its items are on the disk, which
    # cp -a never waits for. Where the disk writes more slowly than the copy is made, this is the floor
    # of any restore on the machine at the moment.
    # The flush is timed on its own too: it is the wait for the device that a restore's final flush meets.
    # Made beside the first copy, not after removing it: ext4 passes over inodes freed moments ago when
    # it places new files, which made a copy right after a removal several times slower (4 s against
    # 17-19 s on the 100,000-file tree) and the floor a restore is measured against too high.
    durable = os.path.join(work, "cp-copy-flushed")
    copied = timed(["cp", "-a", tree, durable])
    flushed = timed(["sync", "-f", durable])
    result["flushed"] = {"wall": copied["wall"] + flushed["wall"], "cpu": copied["cpu"] + flushed["cpu"],
                         "rss": max(copied["rss"], flushed["rss"]), "flush": flushed["wall"]}
    shutil.rmtree(target)
    shutil.rmtree(durable)
    return result


def run_restic(tree, work):
    repository = os.path.join(work, "restic-repository")
    env = dict(os.environ, RESTIC_REPOSITORY=repository, RESTIC_CACHE_DIR=os.path.join(work, "restic-cache"))
    timed(["restic", "init", "-q"], env)
    full = timed(["restic", "backup", "-q", tree], env)
    unchanged = timed(["restic", "backup", "-q", tree], env)
    target = os.path.join(work, "restic-restore")
    restore = timed(["restic", "restore", "latest", "-q", "--target", target], env)
    shutil.rmtree(target)
    shutil.rmtree(repository)
    return {"full-backup": full, "unchanged-backup": unchanged, "restore": restore}


def run_borg(tree, work):
    repository = os.path.join(work, "borg-repository")
    env = dict(os.environ, BORG_REPO=repository, BORG_BASE_DIR=os.path.join(work, "borg-base"),
               BORG_PASSPHRASE=os.environ["RESTIC_PASSWORD"], BORG_RELOCATED_REPO_ACCESS_IS_OK="yes")
    timed(["borg", "init", "--encryption=repokey-blake2", repository], env)
    full = timed(["borg", "create", "::full", tree], env)
    unchanged = timed(["borg", "create", "::unchanged", tree], env)
    target = os.path.join(work, "borg-restore")
    os.makedirs(target)
    restore = timed(["borg", "extract", "::unchanged"], env, cwd=target)
    shutil.rmtree(target)
    shutil.rmtree(repository)
    shutil.rmtree(env["BORG_BASE_DIR"], ignore_errors=True)
    return {"full-backup": full, "unchanged-backup": unchanged, "restore": restore}


def run_ours(program, tree, work, flag="--without-pauses",
             expected=("full-backup", "unchanged-backup", "restore", "restore-2", "full-no-pauses"), restores=2):
    folder = os.path.join(work, "tessellarium")
    # With 2, the program restores the snapshot once more right after the first restore (restore-2).
    env = dict(os.environ, TESS_BENCHMARK_RESTORES=str(restores))
    result = timed([program, flag, tree, folder], env=env, stdout=subprocess.PIPE)
    phases = {}
    for line in result["output"].splitlines():
        record = json.loads(line)
        phases[record["phase"]] = {"wall": record["wallSeconds"], "cpu": record["cpuSeconds"],
                                   "rss": record["peakRssBytes"], "bytes": record["bytes"],
                                   "pause": record.get("pauseSeconds", 0.0),
                                   "preparationWait": record.get("preparationWaitSeconds", 0.0),
                                   "afterLastUpload": record.get("afterLastUploadSeconds", 0.0),
                                   "flush": record.get("flushSeconds", 0.0)}
    daemon = {}
    for line in result["error"].splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            daemon[record["phase"]] = record
    for phase, record in daemon.items():
        if phase in phases:
            phases[phase]["daemonCpu"] = record["daemonCpuSeconds"]
            phases[phase]["daemonRss"] = record["daemonPeakRssBytes"]
    missing = set(expected) - phases.keys()
    if missing:
        raise RuntimeError("the benchmark printed no figures for %s: %s" % (", ".join(sorted(missing)),
                                                                          result["error"][-2000:]))
    shutil.rmtree(folder)
    return phases


def run_upload_floor(program, work, uploads):
    """The daemon-bound floor of the upload phase: small uploads sent one at a time by a client that does
    nothing else (benchmarks/local-daemon/tessellarium-upload-floor), in a fresh daemon."""
    folder = os.path.join(work, "upload-floor")
    result = subprocess.run([program, "--uploads", str(uploads), folder], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    shutil.rmtree(folder, ignore_errors=True)
    if result.returncode != 0:
        raise RuntimeError("the upload floor failed: %s" % result.stderr[-2000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def growth(program, root, counts, rounds, regenerate, peers):
    """Time and memory per file of ours without the pauses (full, unchanged, restore) beside restic's full
    backup, on small-file trees of each count, made by the many tree's generator."""
    work = os.path.join(root, "work")
    table = []
    for count in counts:
        tree = ensure_tree(root, "many-%d" % count, make_many_tree, count, regenerate)
        files, size = tree_figures(tree)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        runs = []
        for round_index in range(rounds):
            figures = {}
            steps = [("ours", lambda: run_ours(program, tree, work, "--only-without-pauses",
                                               ("full-no-pauses", "unchanged-backup", "restore"), restores=1))]
            if "restic" in peers:
                steps.append(("restic", lambda: run_restic(tree, work)))
            if round_index % 2:
                steps.reverse()
            for label, step in steps:
                figures[label] = step()
            figures["load"] = os.getloadavg()[0]
            runs.append(figures)
            print("growth %d files round %d: ours full %.2fs (engine %.0f MiB, daemon %.0f MiB)%s | load %.2f" % (
                count, round_index + 1, figures["ours"]["full-no-pauses"]["wall"],
                figures["ours"]["full-no-pauses"]["rss"] / MIB, figures["ours"]["full-no-pauses"]["daemonRss"] / MIB,
                " | restic full %.2fs" % figures["restic"]["full-backup"]["wall"] if "restic" in figures else "",
                figures["load"]), flush=True)
        row = {"files": files, "bytes": size, "load": statistics.median(r["load"] for r in runs)}
        for phase in ("full-no-pauses", "unchanged-backup", "restore"):
            row[phase] = {key: median(runs, "ours", phase, key) for key in ("wall", "cpu", "rss", "daemonCpu", "daemonRss")}
        if "restic" in peers:
            row["restic"] = {key: median(runs, "restic", "full-backup", key) for key in ("wall", "cpu", "rss")}
        table.append(row)
    print("\ngrowth without the pauses (medians of %d rounds; ms and KiB a file)" % rounds)
    print("  %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s" % ("files", "full ms", "CPU ms", "eng KiB", "dmn KiB",
                                                         "unch ms", "rest ms", "restic ms", "x restic", "load"))
    for row in table:
        n = row["files"]
        full = row["full-no-pauses"]
        restic = row.get("restic")
        print("  %9d %9.3f %9.3f %9.2f %9.2f %9.3f %9.3f %9s %9s %9.2f" % (
            n, full["wall"] / n * 1000, (full["cpu"] + full["daemonCpu"]) / n * 1000, full["rss"] / n / 1024,
            full["daemonRss"] / n / 1024, row["unchanged-backup"]["wall"] / n * 1000,
            row["restore"]["wall"] / n * 1000, "%.3f" % (restic["wall"] / n * 1000) if restic else "-",
            "%.2f" % (full["wall"] / restic["wall"]) if restic else "-", row["load"]))
    if len(table) >= 2:
        first, last = table[0], table[-1]
        def per_file(row, phase, key):
            return row[phase][key] / row["files"]
        print("  time a file, %d against %d files: %.2fx; engine memory a file: %.2fx (target within 1.5x)" % (
            last["files"], first["files"], per_file(last, "full-no-pauses", "wall") / per_file(first, "full-no-pauses", "wall"),
            per_file(last, "full-no-pauses", "rss") / per_file(first, "full-no-pauses", "rss")))
    shutil.rmtree(work, ignore_errors=True)
    return table


def median(rounds, *path):
    values = []
    for r in rounds:
        value = r
        for key in path:
            value = value[key]
        values.append(value)
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--program", default=os.path.join(here, "..", "..", "build", "release", "benchmarks", "backup",
                                                          "tessellarium-backup-benchmark"))
    parser.add_argument("--root", default=os.path.join(tempfile.gettempdir(), "tess-backup-benchmark"),
                        help="where the trees and the work folders go (needs about 8 GiB)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--trees", default="mixed,many")
    parser.add_argument("--mixed-bytes", type=int, default=GIB)
    parser.add_argument("--many-files", type=int, default=100000)
    parser.add_argument("--regenerate", action="store_true")
    parser.add_argument("--generate-only", action="store_true", help="make the trees and stop")
    parser.add_argument("--json", help="also write every round's figures to this file")
    parser.add_argument("--upload-floor", action="store_true",
                        help="also measure the daemon-bound floor of the upload phase once a round and tree (a few "
                        "seconds; needs the tessellarium-upload-floor target)")
    parser.add_argument("--floor-program", default=os.path.join(here, "..", "..", "build", "release", "benchmarks",
                                                                "local-daemon", "tessellarium-upload-floor"))
    parser.add_argument("--floor-uploads", type=int, default=20000)
    parser.add_argument("--growth", help="instead of the trees above: small-file trees of these counts "
                        "(comma-separated, e.g. 10000,100000,300000), ours without the pauses beside restic")
    arguments = parser.parse_args()

    program = os.path.abspath(arguments.program)
    if not arguments.generate_only and not os.access(program, os.X_OK):
        sys.exit("No benchmark program at %s; build the tessellarium-backup-benchmark target first." % program)
    floor_program = os.path.abspath(arguments.floor_program)
    if arguments.upload_floor and not arguments.generate_only and not os.access(floor_program, os.X_OK):
        sys.exit("No upload floor program at %s; build the tessellarium-upload-floor target first." % floor_program)
    peers = [peer for peer in ("restic", "borg") if shutil.which(peer)]
    if not arguments.generate_only:
        for peer in ("restic", "borg"):
            if peer not in peers:
                print("%s is not installed: skipped (scripts/setup --benchmark-peers installs it)." % peer)
    # The peer's repository password, for this run only.
    os.environ["RESTIC_PASSWORD"] = os.environ.get("TESS_BENCHMARK_RESTIC_PASSWORD", os.urandom(16).hex())

    if arguments.growth:
        counts = [int(count) for count in arguments.growth.split(",")]
        print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
        table = growth(program, arguments.root, counts, arguments.rounds, arguments.regenerate, peers)
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
        if arguments.json:
            with open(arguments.json, "w") as f:
                json.dump(table, f, indent=1)
        return
    makers = {"mixed": (make_mixed_tree, arguments.mixed_bytes), "many": (make_many_tree, arguments.many_files)}
    trees = {}
    for name in arguments.trees.split(","):
        maker, argument = makers[name]
        trees[name] = ensure_tree(arguments.root, name, maker, argument, arguments.regenerate)
    if arguments.generate_only:
        return
    work = os.path.join(arguments.root, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    for peer in peers:
        print("%s: %s" % (peer, subprocess.run([peer, "--version" if peer == "borg" else "version"],
                                               capture_output=True, text=True).stdout.strip()))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    results = {name: [] for name in trees}
    for round_index in range(arguments.rounds):
        for name, tree in trees.items():
            figures = {}
            # The order turns with the round, so no program always runs right after another.
            steps = [("cat", lambda: run_cat(tree)), ("cp", lambda: run_cp(tree, work))]
            steps += [(peer, {"restic": lambda: run_restic(tree, work), "borg": lambda: run_borg(tree, work)}[peer])
                      for peer in peers]
            steps.append(("ours", lambda: run_ours(program, tree, work)))
            if arguments.upload_floor:
                steps.append(("floor", lambda: run_upload_floor(floor_program, work, arguments.floor_uploads)))
            turn = round_index % len(steps)
            steps = steps[turn:] + steps[:turn]
            for label, step in steps:
                figures[label] = step()
            figures["load"] = os.getloadavg()[0]
            results[name].append(figures)
            ours = figures["ours"]
            line = ("round %d %s: ours full %.2fs (%.2fs outside pauses; %.2fs without them) unchanged %.2fs "
                    "restore %.2fs (%.2fs before its final flush) warm restore %.2fs") % (
                round_index + 1, name, ours["full-backup"]["wall"],
                ours["full-backup"]["wall"] - ours["full-backup"]["pause"], ours["full-no-pauses"]["wall"],
                ours["unchanged-backup"]["wall"],
                ours["restore"]["wall"], ours["restore"]["wall"] - ours["restore"]["flush"],
                ours["restore-2"]["wall"])
            for peer in peers:
                line += " | %s full %.2fs unchanged %.2fs restore %.2fs" % (
                    peer, figures[peer]["full-backup"]["wall"], figures[peer]["unchanged-backup"]["wall"],
                    figures[peer]["restore"]["wall"])
            if "floor" in figures:
                line += " | upload floor %.1f us a cycle" % figures["floor"]["microsecondsPerCycle"]
            print(line + " | cat %.2fs | cp -a %.2fs (flushed %.2fs, the flush %.2fs) | load %.2f" % (
                figures["cat"]["wall"], figures["cp"]["wall"], figures["cp"]["flushed"]["wall"],
                figures["cp"]["flushed"]["flush"], figures["load"]), flush=True)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())

    failures = []
    for name, rounds in results.items():
        files, size = tree_figures(trees[name])
        print("\n%s tree: %d files, %.1f MiB; medians of %d rounds" % (name, files, size / MIB, len(rounds)))

        def ours(phase, key):
            return median(rounds, "ours", phase, key)

        def outside(phase):
            return statistics.median(r["ours"][phase]["wall"] - r["ours"][phase]["pause"] for r in rounds)

        def before_flush(phase):
            return statistics.median(r["ours"][phase]["wall"] - r["ours"][phase]["flush"] for r in rounds)

        def both_cpu(phase):
            return statistics.median(r["ours"][phase]["cpu"] + r["ours"][phase]["daemonCpu"] for r in rounds)

        # Per phase: ours (wall, outside the pauses, CPU of engine + daemon, peak RSS of each) beside
        # every peer (wall, CPU, peak RSS); cat is the full backup's floor, cp -a the restore's.
        header = "  %-18s %-26s %9s %9s %9s" % ("phase", "program", "wall s", "CPU s", "RSS MiB")
        print(header)
        for phase in ("full-backup", "full-no-pauses", "unchanged-backup", "restore", "restore-2"):
            print("  %-18s %-26s %9.2f %9.2f %9.1f" % (phase, "tessellarium", ours(phase, "wall"),
                                                       both_cpu(phase), ours(phase, "rss") / MIB))
            print("  %-18s %-26s %9.2f %9s %9.1f" % ("", "  outside the pauses", outside(phase), "",
                                                     ours(phase, "daemonRss") / MIB))
            if phase.startswith("full"):
                print("  %-18s %-26s %9.2f" % ("", "  waiting for preparation", ours(phase, "preparationWait")))
                print("  %-18s %-26s %9.2f" % ("", "  after the last upload", ours(phase, "afterLastUpload")))
            if phase.startswith("restore"):
                print("  %-18s %-26s %9.2f" % ("", "  before the final flush", before_flush(phase)))
            print("  %-18s %-26s %9s %9.2f %9s" % ("", "  engine / daemon CPU", "", ours(phase, "cpu"),
                                                   "%.2f" % ours(phase, "daemonCpu")))
            peer_phase = "full-backup" if phase == "full-no-pauses" else phase
            # The peers restore once: the warm restore stands beside the copy alone.
            for peer in peers if phase != "restore-2" else ():
                print("  %-18s %-26s %9.2f %9.2f %9.1f" % ("", peer, median(rounds, peer, peer_phase, "wall"),
                                                           median(rounds, peer, peer_phase, "cpu"),
                                                           median(rounds, peer, peer_phase, "rss") / MIB))
            floor = {"full-backup": ("cat", "cat"), "restore": ("cp", "cp -a"), "restore-2": ("cp", "cp -a")}.get(phase)
            if floor:
                key, label = floor
                print("  %-18s %-26s %9.2f %9.2f %9.1f" % ("", label, median(rounds, key, "wall"),
                                                           median(rounds, key, "cpu"), median(rounds, key, "rss") / MIB))
            if phase == "restore":
                print("  %-18s %-26s %9.2f %9.2f %9.1f" % ("", "cp -a, then flushed", median(rounds, "cp", "flushed", "wall"),
                                                           median(rounds, "cp", "flushed", "cpu"),
                                                           median(rounds, "cp", "flushed", "rss") / MIB))

        if arguments.upload_floor:
            # A file's share of the engine's full backup beside the daemon's own turn of one upload (the
            # engine's cycle holds that turn, its own work around it, and what it does once per package).
            print("  %-45s %9.1f us (daemon CPU %.1f us)" % (
                "upload floor: one small upload's round trip", median(rounds, "floor", "microsecondsPerCycle"),
                median(rounds, "floor", "daemonCpuMicrosecondsPerCycle")))
            print("  %-45s %9.1f us" % ("full backup without the pauses, a file", ours("full-no-pauses", "wall") / files * 1e6))

        # The targets hold for the mixed tree; the unchanged backup's for both trees. Other ratios are
        # printed for information.
        targeted = {"mixed": {"full/restic", "cpu/restic", "restore/cp", "restorecpu/restic", "unchanged/restic",
                              "nopauses/restic", "nopausescpu/restic", "restore/cpflushed", "restorewarm/cp"},
                    "many": {"unchanged/restic", "nopauses/restic", "nopausescpu/restic", "restorecpu/restic",
                             "restore/cpflushed", "restorewarm/cp"}}.get(name, set())

        def ratio(key, label, value_ours, peer, limit, strict=False):
            value = value_ours / peer if peer > 0 else float("inf")
            met = value < limit if strict else value <= limit
            verdict = ("met" if met else "MISSED") if key in targeted else "(information)"
            print("  %-58s %6.2f  (target %s %.1f) %s" % (label, value, "<" if strict else "<=", limit, verdict))
            if key in targeted and not met:
                failures.append("%s %s" % (name, label))

        if "restic" in peers:
            ratio("full/restic", "full backup outside the pauses / restic full backup", outside("full-backup"),
                  median(rounds, "restic", "full-backup", "wall"), 2.0)
            ratio("cpu/restic", "full backup CPU, engine + daemon / restic's", both_cpu("full-backup"),
                  median(rounds, "restic", "full-backup", "cpu"), 2.0)
            # The engine's own work, in the same composition with the pauses between packages at 0.
            ratio("nopauses/restic", "full backup without the pauses / restic full backup",
                  ours("full-no-pauses", "wall"), median(rounds, "restic", "full-backup", "wall"),
                  1.0 if name == "mixed" else 2.0)
            ratio("nopausescpu/restic", "full backup without the pauses, CPU engine + daemon / restic's",
                  both_cpu("full-no-pauses"), median(rounds, "restic", "full-backup", "cpu"),
                  1.0 if name == "mixed" else 2.0)
            ratio("unchanged/restic", "unchanged backup / restic unchanged backup", ours("unchanged-backup", "wall"),
                  median(rounds, "restic", "unchanged-backup", "wall"), 1.0, strict=True)
            ratio("restorecpu/restic", "restore CPU, engine + daemon / restic's", both_cpu("restore"),
                  median(rounds, "restic", "restore", "cpu"), 1.0)
        if "borg" in peers:
            ratio("full/borg", "full backup outside the pauses / borg full backup", outside("full-backup"),
                  median(rounds, "borg", "full-backup", "wall"), 2.0)
        ratio("full/cat", "full backup outside the pauses / cat", outside("full-backup"), median(rounds, "cat", "wall"),
              2.0)
        ratio("restore/cp", "restore / cp -a", ours("restore", "wall"), median(rounds, "cp", "wall"), 2.0)
        ratio("restore/cpflushed", "restore / cp -a then flushed", ours("restore", "wall"),
              median(rounds, "cp", "flushed", "wall"), 1.0)
        # The final flush waits for the device, as the copy's flush does: what comes before it is the
        # restore's own work, beside the copy that waits for nothing.
        ratio("restorework/cp", "restore before its final flush / cp -a", before_flush("restore"),
              median(rounds, "cp", "wall"), 2.0)
        ratio("restoreflush/cpflush", "restore's final flush / the copy's flush", ours("restore", "flush"),
              median(rounds, "cp", "flushed", "flush"), 1.0)
        # A second restore of the same snapshot: what the first one read from the daemon's sector files
        # is in the page cache, as the tree is for the copy.
        ratio("restorewarm/cp", "warm restore / cp -a", ours("restore-2", "wall"), median(rounds, "cp", "wall"), 1.5)
        if "restic" in peers:
            ratio("restorewarmcpu/restic", "warm restore CPU, engine + daemon / restic's restore",
                  both_cpu("restore-2"), median(rounds, "restic", "restore", "cpu"), 1.0)
        peak = max(r["ours"][phase]["rss"] for r in rounds
                   for phase in ("full-backup", "full-no-pauses", "unchanged-backup", "restore", "restore-2"))
        met = peak < MEMORY_LIMIT
        print("  %-58s %6.1f MiB (target < 500) %s" % ("peak resident memory, every phase and round", peak / MIB,
                                                      "met" if met else "MISSED"))
        if not met:
            failures.append("%s peak memory" % name)
        if name == "many":
            print("  %-58s %6.2f ms" % ("full backup outside the pauses per file", outside("full-backup") / files * 1000))
            print("  %-58s %6.2f ms" % ("full backup without the pauses per file",
                                        ours("full-no-pauses", "wall") / files * 1000))

    if arguments.json:
        with open(arguments.json, "w") as f:
            json.dump({n: [{k: v for k, v in r.items()} for r in rounds] for n, rounds in results.items()}, f,
                      default=lambda o: None, indent=1)
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("missed: " + "; ".join(failures))


if __name__ == "__main__":
    main()
