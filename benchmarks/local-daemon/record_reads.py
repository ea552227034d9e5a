#!/usr/bin/env python3
"""Object-record reads of a real backup's database, at several reads in flight, one daemon beside another.

After its last package a backup reads every object's full record (slabs, shards, contracts) twice, six
at a time: while it waits for the objects to be durable, and for its recovery export. This replays those
reads, and metadata-only reads of the same objects, against a copy of a database a backup left, with one
curl process per read in flight as the client:

    benchmarks/local-daemon/record_reads.py BACKUP_WORK DAEMON [DAEMON ...] [--rounds N]
        [--in-flight 1,6,12] [--beside-writes]

BACKUP_WORK is the folder a run of tessellarium-backup-benchmark SOURCE BACKUP_WORK left: its daemon's
data folder and network folder are copied (without the hosts' sector files, which no record read
opens), and each daemon starts on its own copy. With --beside-writes the reads of each depth are timed
while one more client stores 1 KiB objects one after another (each a commit, as a backup's uploads
are; the processor time then includes the writes'). Rounds alternate the daemons so that a change of
the machine's load touches all of them. Per daemon, kind and depth the table gives the median wall time
of reading every record, the daemon's processor time per record, and the wall time against the first
daemon's.
"""
import argparse
import base64
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_speed import PASSWORD, Daemon  # noqa: E402  (the one way the benchmarks start a daemon)


def write_configs(folder, port, objects, only_metadata, clients):
    """One curl configuration per client, each with every so-many-th record: a client reads its records
    one after another on one kept-alive connection, as each of the engine's connections does."""
    auth = base64.b64encode((":" + PASSWORD).encode()).decode()
    paths = []
    for client in range(clients):
        path = os.path.join(folder, f"curl-{client}.config")
        with open(path, "w") as f:
            f.write(f'header = "Authorization: Basic {auth}"\nfail\nsilent\nshow-error\n')
            for bucket, key in objects[client::clients]:
                query = "bucket=" + urllib.parse.quote(bucket, safe="")
                if only_metadata:
                    query += "&onlymetadata=true"
                f.write(f'url = "http://127.0.0.1:{port}/api/bus/object{urllib.parse.quote(key)}?{query}"\n'
                        "output = /dev/null\n")
        paths.append(path)
    return paths


def start_writes(daemon, folder):
    """A client storing 1 KiB objects one after another until stopped."""
    auth = base64.b64encode((":" + PASSWORD).encode()).decode()
    body = os.path.join(folder, "one-kib")
    with open(body, "wb") as f:
        f.write(os.urandom(1024))
    config = os.path.join(folder, "curl-writes.config")
    with open(config, "w") as f:
        f.write(f'header = "Authorization: Basic {auth}"\nfail\nsilent\nshow-error\n')
        for i in range(100000):
            f.write(f'url = "http://127.0.0.1:{daemon.port}/api/worker/object/record-reads-{i}?bucket=tessellarium"\n'
                    f'upload-file = "{body}"\noutput = /dev/null\n')
    return subprocess.Popen(["curl", "--config", config])


def read_all(daemon, folder, objects, only_metadata, in_flight):
    # One client process per read in flight: a single curl driving many transfers spends as much
    # processor time per request as the daemon does, and would be what is measured.
    configs = write_configs(folder, daemon.port, objects, only_metadata, in_flight)
    cpu = daemon.cpu_seconds()
    start = time.perf_counter()
    clients = [subprocess.Popen(["curl", "--config", config]) for config in configs]
    failed = [client for client in clients if client.wait() != 0]
    wall = time.perf_counter() - start
    if failed:
        raise RuntimeError("a record read failed")
    return wall, daemon.cpu_seconds() - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backup_work")
    parser.add_argument("daemons", nargs="+")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--in-flight", default="1,6,12")
    parser.add_argument("--work", default=None)
    parser.add_argument("--beside-writes", action="store_true")
    args = parser.parse_args()
    depths = [int(d) for d in args.in_flight.split(",")]
    data = os.path.join(args.backup_work, "home", "Application Support", "Renterd")
    network = os.path.join(args.backup_work, "daemon", "network")
    with sqlite3.connect(f"file:{os.path.join(data, 'db', 'db.sqlite')}?mode=ro", uri=True) as db:
        objects = db.execute("SELECT b.name, o.object_id FROM objects o JOIN buckets b ON b.id = o.db_bucket_id "
                             "ORDER BY o.object_id").fetchall()
    seed_output = subprocess.run([args.daemons[0], "seed"], capture_output=True, text=True, check=True).stdout
    seed = re.search(r"Recovery Phrase: (.+)", seed_output).group(1).strip()
    work = tempfile.mkdtemp(prefix="record-reads-", dir=args.work)
    samples = {}
    try:
        for _ in range(args.rounds):
            for index, executable in enumerate(args.daemons):
                copy = os.path.join(work, "daemon")
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(data, os.path.join(copy, "data"), ignore=shutil.ignore_patterns("*.log"))
                shutil.copytree(network, os.path.join(copy, "network"),
                                ignore=lambda folder, names: names if os.path.basename(folder) == "sectors" else [])
                daemon = Daemon(executable, copy, seed, test_hooks=False)
                try:
                    for only_metadata in (True, False):
                        # Warms the page cache and the daemon's kept texts.
                        read_all(daemon, work, objects, only_metadata, max(depths))
                        for depth in depths:
                            writes = start_writes(daemon, work) if args.beside_writes else None
                            try:
                                wall, cpu = read_all(daemon, work, objects, only_metadata, depth)
                            finally:
                                if writes:
                                    writes.kill()
                                    writes.wait()
                            kind = "metadata" if only_metadata else "full"
                            samples.setdefault((index, kind, depth), []).append((wall, cpu))
                finally:
                    daemon.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(objects)} records, {args.rounds} rounds, medians" + (", beside writes" if args.beside_writes else ""))
    print(f"{'daemon':<8}{'kind':<10}{'in flight':>10}{'wall s':>10}{'CPU us/record':>15}{'vs first':>10}")
    for (index, kind, depth), values in sorted(samples.items(), key=lambda item: (item[0][1], item[0][2], item[0][0])):
        wall = statistics.median(v[0] for v in values)
        cpu = statistics.median(v[1] for v in values) / len(objects) * 1e6
        first = statistics.median(v[0] for v in samples[(0, kind, depth)])
        print(f"{index:<8}{kind:<10}{depth:>10}{wall:>10.3f}{cpu:>15.1f}{wall / first:>10.2f}")
    for index, executable in enumerate(args.daemons):
        print(f"daemon {index}: {executable}")


if __name__ == "__main__":
    sys.exit(main())
