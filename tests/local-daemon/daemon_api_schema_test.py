#!/usr/bin/env python3
"""The JSON answers of every GET route the program calls validate against the response schemas of the
storage daemon's public OpenAPI document.

Usage: daemon_api_schema_test.py <local-daemon executable> <renterd-openapi.yml>

The document is wrong where the public daemon itself answers otherwise; exactly these allowances are
made for every route: contract IDs are plain hex (no "fcid:" prefix), addresses are 76 hex digits (the
hash and its checksum), empty lists may be null, account balances and drifts are JSON numbers, and
GET /bus/bucket/{name} answers a Bucket record rather than a name. Where the local daemon differs on
purpose, the route's note says so.
"""
import base64
import copy
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

import jsonschema
import referencing
import referencing.jsonschema
import yaml

PASSWORD = "schema-test-password"
AUTH = {"Authorization": "Basic " + base64.b64encode((":" + PASSWORD).encode()).decode()}


def allow_public_daemon_answers(document):
    """The document as the public daemon actually answers (see the module's text)."""
    doc = copy.deepcopy(document)
    schemas = doc["components"]["schemas"]
    schemas["FileContractID"]["pattern"] = "^[0-9a-fA-F]{64}$"
    schemas["Address"] = {"type": "string", "pattern": "^[0-9a-fA-F]{76}$"}
    schemas["Account"]["properties"]["balance"] = {"type": "number"}
    schemas["Account"]["properties"]["drift"] = {"type": "number"}
    bucket_route = doc["paths"]["/bus/bucket/{name}"]["get"]["responses"]["200"]["content"]["application/json"]
    bucket_route["schema"] = {"$ref": "#/components/schemas/Bucket"}

    def nullable_lists(node):
        if isinstance(node, dict):
            if node.get("type") == "array":
                node["type"] = ["array", "null"]
            for value in node.values():
                nullable_lists(value)
        elif isinstance(node, list):
            for value in node:
                nullable_lists(value)

    nullable_lists(doc)
    return doc


def pointer(*parts):
    return "/".join(part.replace("~", "~0").replace("/", "~1") for part in parts)


class Daemon:
    def __init__(self, executable, root):
        seed_output = subprocess.run([executable, "seed"], capture_output=True, text=True, check=True).stdout
        seed = re.search(r"Recovery Phrase: (.+)", seed_output).group(1).strip()
        self.process = subprocess.Popen(
            [executable, "--openui=false", "--dir", os.path.join(root, "data"), "--http", "127.0.0.1:0",
             "--network-dir", os.path.join(root, "network"), "--log.level", "warn", "--test-hooks",
             "--network-block-interval", "0"],
            env=dict(os.environ, RENTERD_API_PASSWORD=PASSWORD, RENTERD_SEED=seed),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.process.stdout:
            match = re.search(r"api: Listening on 127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                break
        else:
            raise RuntimeError("the daemon did not start")
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, path, body=None):
        if isinstance(body, (dict, list, str)) and not isinstance(body, bytes):
            body = json.dumps(body)
        self.connection.request(method, path, body=body, headers=AUTH)
        response = self.connection.getresponse()
        data = response.read()
        if response.status >= 300:
            raise RuntimeError(f"{method} {path}: {response.status} {data[:300]!r}")
        return json.loads(data) if data and response.getheader("Content-Type", "").startswith("application/json") \
            else data

    def stop(self):
        self.connection.close()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


def main():
    executable, document_path = sys.argv[1], sys.argv[2]
    with open(document_path) as f:
        document = allow_public_daemon_answers(yaml.safe_load(f))
    registry = referencing.Registry().with_resource(
        "urn:renterd-openapi",
        referencing.Resource.from_contents(document, default_specification=referencing.jsonschema.DRAFT7))

    failures = []
    with tempfile.TemporaryDirectory(prefix="daemon-schema-") as root:
        daemon = Daemon(executable, root)
        try:
            # Something in every list: contracts, a bucket, objects on hosts and in a slab buffer, a
            # confirmed and a pending wallet transaction.
            daemon.call("PUT", "/api/bus/autopilot", {"enabled": True})
            daemon.call("POST", "/api/bus/buckets", {"name": "tessellarium"})
            daemon.call("POST", "/api/test/slabbuffers", {"hold": True})
            daemon.call("PUT", "/api/worker/object/on-hosts.bin?bucket=tessellarium&minshards=1&totalshards=2",
                        os.urandom(4 * 1024 * 1024 + 10))
            daemon.call("PUT", "/api/worker/object/buffered.txt?bucket=tessellarium", b"hello")
            daemon.call("POST", "/api/bus/wallet/anchor",
                        {"arbitraryData": base64.b64encode(b"TSREC1 first").decode(), "useUnconfirmed": False})
            daemon.call("POST", "/api/test/chain", {"advance": 1})
            daemon.call("POST", "/api/bus/wallet/anchor",
                        {"arbitraryData": base64.b64encode(b"TSREC1 second").decode(), "useUnconfirmed": False})
            daemon.call("POST", "/api/bus/syncer/connect", "1.2.3.4:9981")
            contracts = daemon.call("GET", "/api/bus/contracts?filtermode=active")
            contract = contracts[0]["id"]
            host = contracts[0]["hostKey"]

            # (document route, route called, note where the local daemon differs on purpose)
            routes = [
                ("/bus/state", "/api/bus/state", None),
                ("/bus/consensus/state", "/api/bus/consensus/state", None),
                ("/bus/syncer/peers", "/api/bus/syncer/peers", None),
                ("/bus/wallet", "/api/bus/wallet", None),
                ("/bus/wallet/events", "/api/bus/wallet/events?offset=0&limit=10", None),
                ("/bus/wallet/pending", "/api/bus/wallet/pending", None),
                ("/bus/autopilot", "/api/bus/autopilot", None),
                ("/autopilot/state", "/api/autopilot/state", None),
                ("/bus/settings/gouging", "/api/bus/settings/gouging", None),
                ("/bus/settings/upload", "/api/bus/settings/upload", None),
                ("/bus/params/upload", "/api/bus/params/upload",
                 "keys are the daemon's Go field names (CurrentHeight, UploadPacking, ...), as the public "
                 "daemon answers; the document's camel-case members are optional"),
                ("/bus/contracts", "/api/bus/contracts?filtermode=active", None),
                ("/bus/contracts/prunable", "/api/bus/contracts/prunable",
                 "an empty contract list is [] rather than null, which the program's decoder needs"),
                ("/bus/contract/{id}/revision", f"/api/bus/contract/{contract}/revision",
                 "adds the member capacity the program reads, and answers without asking the host"),
                ("/bus/host/{hostkey}", f"/api/bus/host/{host}", None),
                ("/bus/bucket/{name}", "/api/bus/bucket/tessellarium", None),
                ("/bus/object/{key}", "/api/bus/object/on-hosts.bin?bucket=tessellarium", None),
                ("/bus/object/{key}", "/api/bus/object/buffered.txt?bucket=tessellarium&onlymetadata=true", None),
                ("/bus/objects/{prefix}", "/api/bus/objects/?bucket=tessellarium&limit=10", None),
                ("/bus/stats/objects", "/api/bus/stats/objects?bucket=tessellarium", None),
                ("/bus/slabbuffers", "/api/bus/slabbuffers", None),
                ("/worker/pinned/{key}", "/api/worker/pinned/on-hosts.bin?bucket=tessellarium", None),
                ("/worker/accounts", "/api/worker/accounts", None),
                ("/worker/memory", "/api/worker/memory", None),
                ("/worker/stats/uploads", "/api/worker/stats/uploads", None),
                ("/worker/stats/downloads", "/api/worker/stats/downloads", None),
            ]
            # GET /api/worker/settings/bandwidth is the program's own route (not in the document) and is
            # checked by the daemon's route tests instead.
            for document_route, path, note in routes:
                answer = daemon.call("GET", path)
                schema = {"$ref": "urn:renterd-openapi#/" + pointer(
                    "paths", document_route, "get", "responses", "200", "content", "application/json", "schema")}
                validator = jsonschema.Draft7Validator(schema, registry=registry)
                errors = sorted(validator.iter_errors(answer), key=lambda e: list(e.absolute_path))
                label = f"GET {path}" + (f" (differs on purpose: {note})" if note else "")
                if errors:
                    failures.append(label + "\n" + "\n".join(
                        f"  at {'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message[:300]}" for e in errors))
                else:
                    print("ok  " + label)
        finally:
            daemon.stop()
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
