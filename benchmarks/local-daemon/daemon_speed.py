#!/usr/bin/env python3
"""Speed of the local storage daemon, each figure beside its peer measured in the same run.

Run with a Release build of the daemon (sanitizer builds measure the sanitizer):
    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target local-daemon
    benchmarks/local-daemon/daemon_speed.py build/rel/local-daemon/local-daemon [--work DIR]

Figures (medians of the repeats):
  - a 256 MiB PUT against `cp` of the same file followed by `sync` of the copy;
  - a 256 MiB GET written to a file against `cp` of the (cached) file;
  - 4 KiB PUTs per second against status-route requests per second, one keep-alive client for both;
  - 4 KiB PUT and DELETE rates with 300,000 slabs in the database against an empty one.
"""
import argparse
import base64
import http.client
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
PASSWORD = "benchmark-password"
AUTH = {"Authorization": "Basic " + base64.b64encode((":" + PASSWORD).encode()).decode()}


class Daemon:
    def __init__(self, executable, root, seed):
        self.root = root
        self.process = subprocess.Popen(
            [executable, "--openui=false", "--dir", os.path.join(root, "data"), "--http", "127.0.0.1:0",
             "--network-dir", os.path.join(root, "network"), "--log.level", "warn", "--test-hooks"],
            env=dict(os.environ, RENTERD_API_PASSWORD=PASSWORD, RENTERD_SEED=seed),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            match = re.search(r"api: Listening on 127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                break
        else:
            raise RuntimeError("the daemon did not start")
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port)

    def fresh_connection(self):
        """The daemon closes connections idle for five seconds; timed work starts on a new one."""
        self.connection.close()
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port)

    def request(self, method, path, body=None, headers=None):
        self.connection.request(method, path, body=body, headers=dict(AUTH, **(headers or {})))
        response = self.connection.getresponse()
        data = response.read()
        if response.status >= 300:
            raise RuntimeError(f"{method} {path}: {response.status} {data[:200]!r}")
        return data

    def stop(self):
        self.connection.close()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def median_of(repeats, work, daemon):
    times = []
    for _ in range(repeats):
        daemon.fresh_connection()
        times.append(timed(work))
    return statistics.median(times)


def rate(count, work, daemon):
    daemon.fresh_connection()
    return count / timed(work)


def large_transfers(daemon, work, repeats):
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(256 * MIB))
    with open(source, "rb") as f:
        body = f.read()
    copy = os.path.join(work, "copy.bin")

    def cp_sync():
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["cp", source, copy], check=True)
        subprocess.run(["sync", copy], check=True)

    def put():
        daemon.request("PUT", "/api/worker/object/large.bin?bucket=bench", body=body,
                       headers={"Content-Type": "application/octet-stream"})

    download = os.path.join(work, "download.bin")

    def get():
        daemon.connection.request("GET", "/api/worker/object/large.bin?bucket=bench", headers=AUTH)
        response = daemon.connection.getresponse()
        with open(download, "wb") as out:
            while True:
                chunk = response.read(4 * MIB)
                if not chunk:
                    break
                out.write(chunk)
        if response.status != 200 or os.path.getsize(download) != len(body):
            raise RuntimeError("incomplete download")

    def cp_cached():
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["cp", source, copy], check=True)

    results = {}
    results["cp+sync 256 MiB s"] = median_of(repeats, cp_sync, daemon)
    results["PUT 256 MiB s"] = median_of(repeats, put, daemon)
    results["cp 256 MiB s"] = median_of(repeats, cp_cached, daemon)
    results["GET 256 MiB s"] = median_of(repeats, get, daemon)
    with open(download, "rb") as f:
        if f.read() != body:
            raise RuntimeError("the download differs from the upload")
    for path in (source, copy, download):
        os.unlink(path)
    results["PUT / (cp+sync) speed"] = results["cp+sync 256 MiB s"] / results["PUT 256 MiB s"]
    results["GET / cp speed"] = results["cp 256 MiB s"] / results["GET 256 MiB s"]
    return results


def small_rates(daemon, count, prefix):
    body = os.urandom(4096)
    put_rate = rate(count, lambda: [daemon.request("PUT", f"/api/worker/object/{prefix}/{i}?bucket=bench", body=body)
                                    for i in range(count)], daemon)
    delete_rate = rate(count, lambda: [daemon.request("DELETE", f"/api/worker/object/{prefix}/{i}?bucket=bench")
                                       for i in range(count)], daemon)
    return put_rate, delete_rate


def status_rate(daemon, count):
    return rate(count, lambda: [daemon.request("GET", "/api/bus/state") for _ in range(count)], daemon)


def fill_slabs(database, count):
    """Adds `count` objects of one slab each, as uploads would leave them (slabs on hosts)."""
    db = sqlite3.connect(database)
    bucket = db.execute("SELECT id FROM buckets WHERE name = 'bench'").fetchone()[0]
    now = "2026-01-01 00:00:00+00:00"
    first_object = (db.execute("SELECT COALESCE(MAX(id), 0) FROM objects").fetchone()[0] or 0) + 1
    first_slab = (db.execute("SELECT COALESCE(MAX(id), 0) FROM slabs").fetchone()[0] or 0) + 1
    db.executemany("INSERT INTO slabs (id, created_at, health, health_valid_until, key, min_shards, total_shards) "
                   "VALUES (?, ?, 1, 0, ?, 10, 30)",
                   ((first_slab + i, now, b"\x01" + random.randbytes(32)) for i in range(count)))
    db.executemany("INSERT INTO objects (id, created_at, db_bucket_id, object_id, key, health, size, mime_type, etag) "
                   "VALUES (?, ?, ?, ?, ?, 1, 4096, 'application/octet-stream', 'e')",
                   ((first_object + i, now, bucket, f"/filler/{i:07d}", b"\x02" + random.randbytes(32))
                    for i in range(count)))
    db.executemany("INSERT INTO slices (created_at, db_object_id, object_index, db_slab_id, offset, length) "
                   "VALUES (?, ?, 0, ?, 0, 4096)",
                   ((now, first_object + i, first_slab + i) for i in range(count)))
    db.commit()
    total = db.execute("SELECT COUNT(*) FROM slabs").fetchone()[0]
    db.close()
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("--work", default=None, help="folder for the files (default: a temporary one)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--slabs", type=int, default=300000)
    args = parser.parse_args()
    seed_output = subprocess.run([args.daemon, "seed"], capture_output=True, text=True, check=True).stdout
    seed = re.search(r"Recovery Phrase: (.+)", seed_output).group(1).strip()
    work = tempfile.mkdtemp(prefix="daemon-speed-", dir=args.work)
    results = {}
    try:
        daemon = Daemon(args.daemon, work, seed)
        daemon.request("PUT", "/api/bus/autopilot", body=json.dumps({"enabled": True}))
        daemon.request("POST", "/api/bus/buckets", body=json.dumps({"name": "bench"}))
        # Complete buffers stay local, so that background uploads do not blur the small-request rates.
        daemon.request("POST", "/api/test/slabbuffers", body=json.dumps({"hold": True}))
        results.update(large_transfers(daemon, work, args.repeats))
        results["status requests/s"] = status_rate(daemon, args.requests)
        put_empty, delete_empty = small_rates(daemon, args.requests, "empty")
        results["4 KiB PUT/s (empty db)"] = put_empty
        results["4 KiB DELETE/s (empty db)"] = delete_empty
        results["4 KiB PUT / status rate"] = put_empty / results["status requests/s"]
        daemon.stop()

        results["slabs in db"] = fill_slabs(os.path.join(work, "data", "db", "db.sqlite"), args.slabs)
        daemon = Daemon(args.daemon, work, seed)
        daemon.request("POST", "/api/test/slabbuffers", body=json.dumps({"hold": True}))
        put_full, delete_full = small_rates(daemon, args.requests, "full")
        results["4 KiB PUT/s (300k slabs)"] = put_full
        results["4 KiB DELETE/s (300k slabs)"] = delete_full
        results["PUT rate full / empty"] = put_full / put_empty
        results["DELETE rate full / empty"] = delete_full / delete_empty
        daemon.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    width = max(len(k) for k in results)
    for key, value in results.items():
        print(f"{key:<{width}}  {value:.3f}" if isinstance(value, float) else f"{key:<{width}}  {value}")


if __name__ == "__main__":
    sys.exit(main())
