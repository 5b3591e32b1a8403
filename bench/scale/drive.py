#!/usr/bin/env python3
"""One phase of the scale benchmark against a running service (see run.sh).

  drive.py --socket PATH --pid PID add --namespace NAME --docs N --quality Q [--body-mb 2]
  drive.py --socket PATH --pid PID rss
  drive.py --socket PATH --pid PID queries --namespace NAME --dims D --out FILE [--count 1000]

"add" creates the namespace and fills it through "vectors.add" with bodies of about --body-mb MB
each (random unit vectors with 6 decimals, 384 dimensions at Q1/Q2), and prints the vectors per
second of the calls alone (building the bodies is not timed). "rss" prints the service's resident
memory. "queries" writes "vectors.search" params for rpc_load.
"""

import argparse
import http.client
import json
import math
import os
import random
import socket
import sys
import time


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=3600)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


def post(conn, body):
    conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if "error" in answer:
        sys.exit(f"error: {answer['error']}")
    return answer["result"]


def rpc(conn, method, params):
    return post(conn, json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))


def unit_vector_text(rng, dims):
    v = [rng.gauss(0.0, 1.0) for _ in range(dims)]
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return "[" + ",".join(f"{x / norm:.6f}" for x in v) + "]"


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("phase", choices=["add", "rss", "queries"])
    ap.add_argument("--namespace", default="scale")
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--quality", type=int, default=1)
    ap.add_argument("--dims", type=int, default=384)
    ap.add_argument("--body-mb", type=float, default=2.0)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--out")
    args = ap.parse_args()

    conn = UnixHTTPConnection(args.socket)
    rng = random.Random(17)
    if args.phase == "rss":
        print(f"{rss_mb(args.pid):.0f}")
        return
    if args.phase == "queries":
        with open(args.out, "w") as out:
            for _ in range(args.count):
                vector = json.loads(unit_vector_text(rng, args.dims))
                out.write(json.dumps({"vector": vector, "top_k": 10,
                                      "namespace": args.namespace}) + "\n")
        return

    rpc(conn, "namespace.create", {"name": args.namespace, "quality": args.quality})
    # A pool of distinct vector texts, cycled: the service parses and stores every entry anyway,
    # and the bodies are built fast enough not to hide the service's own rate.
    pool = [unit_vector_text(rng, args.dims) for _ in range(4096)]
    per_body = max(1, int(args.body_mb * 1e6 / (len(pool[0]) + 30)))
    sent = 0
    seconds = 0.0
    body_bytes = 0
    cpu_before = cpu_seconds(args.pid)
    while sent < args.docs:
        count = min(per_body, args.docs - sent)
        entries = ",".join(
            f'{{"id":"v-{i:07d}","vector":{pool[i % len(pool)]}}}'
            for i in range(sent, sent + count))
        body = ('{"jsonrpc":"2.0","id":1,"method":"vectors.add","params":{"namespace":"'
                + args.namespace + '","entries":[' + entries + "]}}")
        body_bytes += len(body)
        started = time.monotonic()
        post(conn, body)
        seconds += time.monotonic() - started
        sent += count
    print(f"vectors.add: {args.docs} vectors in {sent // per_body + (sent % per_body > 0)} bodies "
          f"of {body_bytes / max(1, math.ceil(sent / per_body)) / 1e6:.2f} MB: {seconds:.2f} s, "
          f"{args.docs / seconds:.0f} vectors/s, {body_bytes / seconds / 1e6:.1f} MB/s")
    # The service's CPU time per vector moves far less with other load on the machine than the
    # wall-clock rate does.
    cpu = cpu_seconds(args.pid) - cpu_before
    print(f"vectors.add service CPU: {cpu:.2f} s, {cpu * 1e6 / args.docs:.1f} us/vector "
          f"({args.docs / cpu if cpu > 0 else 0:.0f} vectors per CPU-second)")


if __name__ == "__main__":
    main()
