#!/usr/bin/env python3
"""Speed of the local storage daemon, each figure beside its peer measured in the same run.

Run with a Release build of the daemon (sanitizer builds measure the sanitizer):
    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESS_SANITIZE=OFF
    cmake --build build/rel --target local-daemon
    benchmarks/local-daemon/daemon_speed.py build/rel/local-daemon/local-daemon [--work DIR]

Figures (medians of the repeats):
  - a 256 MiB PUT against `cp` of the same file followed by `sync` of the copy;
  - a 256 MiB GET written to a file against `cp` of the (cached) file, and against a loopback sender (the
    cached file sent by `sendfile` from a server that does nothing else, read by the same client): `cp`
    copies once inside the kernel, while any download also moves the bytes through a TCP connection,
    which on a virtual machine costs about as much again; the sender / `cp` ratio shows how much;
  both in rounds that alternate the transfer and its peer, the client moving the bytes between file and
  socket in the kernel (sendfile, splice) as `cp` moves them between files, so that the figures compare
  the daemon with the copy and not a client's own copies;
  - 4 KiB PUTs per second against status-route requests per second, one keep-alive client for both, in
    alternating batches of 20 within each round, and the daemon's own processor time per request of each
    kind over the same batches (less moved by the machine's load than the rates);
  - 4 KiB GETs of objects packed into slabs on hosts, the daemon's processor time per GET beside that
    per status request over alternating batches;
  - 4 KiB PUT and DELETE rates with 300,000 slabs in the database against an empty one, also each against
    the status rate of its own run;
  - the size of the database's write-ahead log after the small requests (it starts over at about 64 MiB).
"""
import argparse
import base64
import fcntl
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
PASSWORD = "benchmark-password"
AUTH = {"Authorization": "Basic " + base64.b64encode((":" + PASSWORD).encode()).decode()}


class Daemon:
    def __init__(self, executable, root, seed, test_hooks=True):
        self.root = root
        self.process = subprocess.Popen(
            [executable, "--openui=false", "--dir", os.path.join(root, "data"), "--http", "127.0.0.1:0",
             "--network-dir", os.path.join(root, "network"), "--log.level", "warn"] +
            (["--test-hooks"] if test_hooks else []),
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

    def cpu_seconds(self):
        """Processor time the daemon's threads used so far, to the nanosecond (the scheduler's own count;
        the tick-sampled user and system times are too coarse for batches of small requests)."""
        total = 0
        folder = f"/proc/{self.process.pid}/task"
        for task in os.listdir(folder):
            try:
                with open(f"{folder}/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that ended since the listing
        return total / 1e9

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


def send_head(sock, method, path, length=None):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {AUTH['Authorization']}\r\n"
    if length is not None:
        head += f"Content-Type: application/octet-stream\r\nContent-Length: {length}\r\n"
    sock.sendall((head + "\r\n").encode())


def read_head(sock):
    """The status and headers of an answer, and the bytes of its body that came with them."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the daemon closed the connection")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    return int(lines[0].split()[1]), headers, rest


def read_body(sock, headers, rest):
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(length - len(rest))
        if not chunk:
            raise RuntimeError("the daemon closed the connection")
        rest += chunk
    return rest


def put_file(port, path, source):
    """PUT with the file's bytes sent by the kernel (sendfile), as `cp` copies them: the client adds no
    copy of its own to what the daemon is measured on."""
    size = os.path.getsize(source)
    with socket.create_connection(("127.0.0.1", port)) as sock, open(source, "rb") as f:
        send_head(sock, "PUT", path, size)
        offset = 0
        while offset < size:
            sent = os.sendfile(sock.fileno(), f.fileno(), offset, size - offset)
            if sent <= 0:
                raise RuntimeError("the daemon stopped taking the body")
            offset += sent
        status, headers, rest = read_head(sock)
        body = read_body(sock, headers, rest)
        if status != 200:
            raise RuntimeError(f"PUT {path}: {status} {body[:200]!r}")


def get_file(port, path, target):
    """GET into a file, the body moved from the socket to the file by the kernel (splice), as `cp` moves a
    file's bytes."""
    with socket.create_connection(("127.0.0.1", port)) as sock, open(target, "wb") as out:
        send_head(sock, "GET", path)
        status, headers, rest = read_head(sock)
        if status != 200:
            raise RuntimeError(f"GET {path}: {status} {read_body(sock, headers, rest)[:200]!r}")
        length = int(headers["content-length"])
        out.write(rest)
        out.flush()
        done = len(rest)
        read_end, write_end = os.pipe()
        try:
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, MIB)
            while done < length:
                moved = os.splice(sock.fileno(), write_end, min(MIB, length - done))
                if moved <= 0:
                    raise RuntimeError("incomplete download")
                while moved > 0:
                    written = os.splice(read_end, out.fileno(), moved)
                    moved -= written
                    done += written
        finally:
            os.close(read_end)
            os.close(write_end)


class LoopbackSender:
    """The GET's second peer: a server that answers every request with a file's bytes sent by the kernel
    (sendfile) from the page cache, with no work of its own, to the same client over the same loopback
    path. `cp` copies page cache to page cache in one step; any HTTP download on top of it moves the bytes
    through a TCP connection to the client as well, which costs more than the copy itself on most machines:
    this peer shows what that path alone allows, and the daemon is measured against it too."""

    def __init__(self, source):
        self.source = source
        self.size = os.path.getsize(source)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            try:
                with connection, open(self.source, "rb") as f:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        head += chunk
                    connection.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {self.size}\r\n\r\n".encode())
                    offset = 0
                    while offset < self.size:
                        offset += os.sendfile(connection.fileno(), f.fileno(), offset, self.size - offset)
            except OSError:
                pass  # a client that went away ends its answer, not the sender

    def close(self):
        self.listener.close()


def large_transfers(daemon, work, repeats):
    """PUT against cp+sync and GET against cp and against the loopback sender, in rounds that alternate
    each with its peers, so that a change of load on the machine shifts them alike: each time is the
    median of its rounds, each ratio the median of the ratios of the rounds."""
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(256 * MIB))
    copy = os.path.join(work, "copy.bin")
    download = os.path.join(work, "download.bin")
    path = "/api/worker/object/large.bin?bucket=bench"

    def cp_sync():
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["cp", source, copy], check=True)
        subprocess.run(["sync", copy], check=True)

    def cp_cached():
        if os.path.exists(copy):
            os.unlink(copy)
        subprocess.run(["cp", source, copy], check=True)

    def get():
        if os.path.exists(download):
            os.unlink(download)
        get_file(daemon.port, path, download)
        if os.path.getsize(download) != os.path.getsize(source):
            raise RuntimeError("incomplete download")

    sender = LoopbackSender(source)

    def get_from_sender():
        if os.path.exists(copy):
            os.unlink(copy)
        get_file(sender.port, "/", copy)

    # The source is read once before, so that every copy and upload finds it cached.
    cp_cached()
    put_times, cp_sync_times, get_times, cp_times, sender_times, get_cpu = [], [], [], [], [], []
    for _ in range(repeats):
        cp_sync_times.append(timed(cp_sync))
        put_times.append(timed(lambda: put_file(daemon.port, path, source)))
    for _ in range(repeats):
        cp_times.append(timed(cp_cached))
        sender_times.append(timed(get_from_sender))
        # The daemon's own processor time for each GET: the first reads sectors the upload wrote past
        # the page cache, the later ones whatever the first left there.
        before = daemon.cpu_seconds()
        get_times.append(timed(get))
        get_cpu.append(daemon.cpu_seconds() - before)
    sender.close()
    if subprocess.run(["cmp", "-s", source, download]).returncode != 0:
        raise RuntimeError("the download differs from the upload")
    for item in (source, copy, download):
        os.unlink(item)
    median = statistics.median
    return {
        "cp+sync 256 MiB s": median(cp_sync_times),
        "PUT 256 MiB s": median(put_times),
        "cp 256 MiB s": median(cp_times),
        "GET 256 MiB s": median(get_times),
        "PUT / (cp+sync) speed": median(c / p for c, p in zip(cp_sync_times, put_times)),
        "loopback sendfile 256 MiB s": median(sender_times),
        "GET / cp speed": median(c / g for c, g in zip(cp_times, get_times)),
        "GET / loopback sendfile speed": median(s / g for s, g in zip(sender_times, get_times)),
        "loopback sendfile / cp speed": median(c / s for c, s in zip(cp_times, sender_times)),
        "daemon CPU s, first 256 MiB GET": get_cpu[0],
        "daemon CPU s, later 256 MiB GETs (median)": median(get_cpu[1:]) if len(get_cpu) > 1 else float("nan"),
    }


def small_rates(daemon, count, prefix, rounds=5, batch=20):
    """4 KiB PUT, DELETE and status-route rates. Each round alternates batches of `batch` status requests
    and `batch` PUTs on one keep-alive connection, so that the two are measured over the same stretch of
    time: on a shared machine the cost of a request's round trip changes by several times within a
    second, which whole rounds of one kind each would take for a difference between the two. Each rate is
    the median of its rounds, the PUT to status ratio the median of the rounds' ratios."""
    body = os.urandom(4096)
    per_round = max(batch, count // rounds // batch * batch)
    # The large transfers before leave much to write back; it would land on these rounds only.
    os.sync()
    status, puts, deletes, ratios = [], [], [], []
    # The daemon's own processor time per request of each kind, summed over the rounds: unlike the
    # rates it leaves out the client and the waits for the scheduler, which on a busy machine move the
    # rates by more than a change to the daemon does.
    status_cpu = put_cpu = 0.0
    for r in range(rounds):
        daemon.fresh_connection()
        status_time = put_time = 0.0
        for first in range(r * per_round, (r + 1) * per_round, batch):
            keys = range(first, first + batch)
            before = daemon.cpu_seconds()
            status_time += timed(lambda: [daemon.request("GET", "/api/bus/state") for _ in keys])
            between = daemon.cpu_seconds()
            put_time += timed(lambda: [daemon.request("PUT", f"/api/worker/object/{prefix}/{i}?bucket=bench",
                                                      body=body) for i in keys])
            status_cpu += between - before
            put_cpu += daemon.cpu_seconds() - between
        status.append(per_round / status_time)
        puts.append(per_round / put_time)
        ratios.append(puts[-1] / status[-1])
    for r in range(rounds):
        keys = range(r * per_round, (r + 1) * per_round)
        deletes.append(rate(per_round, lambda: [daemon.request("DELETE", f"/api/worker/object/{prefix}/{i}?bucket=bench")
                                                for i in keys], daemon))
    median = statistics.median
    requests = rounds * per_round
    cpu = {"status": 1e6 * status_cpu / requests, "put": 1e6 * put_cpu / requests}
    return median(status), median(puts), median(deletes), median(ratios), cpu


def small_gets(daemon, count, prefix, rounds=5, batch=20):
    """4 KiB GETs of objects packed into slabs on hosts (as a restore of small files reads them), beside
    status-route requests in alternating batches on one keep-alive connection, and the daemon's own
    processor time per request of each kind. The objects are stored and their buffers uploaded first."""
    body = os.urandom(4096)
    daemon.fresh_connection()
    for i in range(count):
        daemon.request("PUT", f"/api/worker/object/{prefix}/{i}?bucket=bench", body=body)
    daemon.request("POST", "/api/test/slabbuffers/flush", body=json.dumps({"includeIncomplete": True}))
    os.sync()
    per_round = max(batch, count // rounds // batch * batch)
    status_cpu = get_cpu = 0.0
    for r in range(rounds):
        daemon.fresh_connection()
        for first in range(r * per_round, (r + 1) * per_round, batch):
            keys = range(first, first + batch)
            before = daemon.cpu_seconds()
            for _ in keys:
                daemon.request("GET", "/api/bus/state")
            between = daemon.cpu_seconds()
            for i in keys:
                if daemon.request("GET", f"/api/worker/object/{prefix}/{i}?bucket=bench") != body:
                    raise RuntimeError(f"GET {prefix}/{i}: other bytes than were stored")
            status_cpu += between - before
            get_cpu += daemon.cpu_seconds() - between
    requests = rounds * per_round
    return 1e6 * status_cpu / requests, 1e6 * get_cpu / requests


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
    parser.add_argument("--repeats", type=int, default=5)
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
        status_empty, put_empty, delete_empty, put_vs_status, cpu = small_rates(daemon, args.requests, "empty")
        results["status requests/s"] = status_empty
        results["4 KiB PUT/s (empty db)"] = put_empty
        results["4 KiB DELETE/s (empty db)"] = delete_empty
        results["4 KiB PUT / status rate"] = put_vs_status
        results["daemon CPU us per status request"] = cpu["status"]
        results["daemon CPU us per 4 KiB PUT"] = cpu["put"]
        results["status / 4 KiB PUT daemon CPU"] = cpu["status"] / cpu["put"] if cpu["put"] else float("nan")
        # Under a steady stream of small commits the log must still start over now and then.
        results["write-ahead log MiB after small requests"] = os.path.getsize(
            os.path.join(work, "data", "db", "db.sqlite-wal")) / MIB
        status_cpu, get_cpu = small_gets(daemon, args.requests, "gets")
        results["daemon CPU us per status request (GET rounds)"] = status_cpu
        results["daemon CPU us per 4 KiB GET from hosts"] = get_cpu
        results["4 KiB GET / status daemon CPU"] = get_cpu / status_cpu if status_cpu else float("nan")
        daemon.stop()

        results["slabs in db"] = fill_slabs(os.path.join(work, "data", "db", "db.sqlite"), args.slabs)
        daemon = Daemon(args.daemon, work, seed)
        daemon.request("POST", "/api/test/slabbuffers", body=json.dumps({"hold": True}))
        status_full, put_full, delete_full, _, _ = small_rates(daemon, args.requests, "full")
        results["status requests/s (300k slabs)"] = status_full
        results["4 KiB PUT/s (300k slabs)"] = put_full
        results["4 KiB DELETE/s (300k slabs)"] = delete_full
        results["PUT rate full / empty"] = put_full / put_empty
        results["DELETE rate full / empty"] = delete_full / delete_empty
        # The two daemons run minutes apart: against the status rate of its own run, each rate is freed
        # of what the machine's load did in between.
        results["PUT rate full / empty, each vs status"] = (put_full / status_full) / (put_empty / status_empty)
        results["DELETE rate full / empty, each vs status"] = ((delete_full / status_full) /
                                                               (delete_empty / status_empty))
        daemon.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    width = max(len(k) for k in results)
    for key, value in results.items():
        print(f"{key:<{width}}  {value:.3f}" if isinstance(value, float) else f"{key:<{width}}  {value}")


if __name__ == "__main__":
    sys.exit(main())
