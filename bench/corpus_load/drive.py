#!/usr/bin/env python3
"""Drives the corpus methods of a running service and prints their timings.

  drive.py --socket PATH --pid PID [--namespace NAME --quality Q] [--phase download|load|benchmark]

Peak resident memory is the service's VmHWM from /proc/PID/status (its high-water mark since
start), read after each phase.
"""
import argparse
import http.client
import json
import socket
import time


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def call(sock, method, params=None):
    conn = UnixConnection(sock)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}})
    conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    conn.close()
    if "error" in answer and answer["error"]:
        raise SystemExit(f"{method}: {answer['error']}")
    return answer["result"]


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def wait_job(sock, method, params, start):
    while True:
        status = call(sock, method, params)
        if status["status"] not in ("running", "started"):
            return status, time.monotonic() - start
        time.sleep(0.01)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--phase", required=True, choices=["download", "load", "benchmark"])
    p.add_argument("--namespace", default="default")
    p.add_argument("--quality", type=int, default=1)
    a = p.parse_args()

    if a.phase == "download":
        start = time.monotonic()
        started = call(a.socket, "corpus.download")
        status, seconds = wait_job(a.socket, "corpus.download_status", {}, start)
        print(f"download: {started['status']} -> {status['status']} ({status['message']}) "
              f"{status['corpus_count']} pairs in {seconds:.3f} s; peak RSS {peak_rss_mib(a.pid):.1f} MiB")
    elif a.phase == "load":
        if a.namespace != "default":
            call(a.socket, "namespace.create", {"name": a.namespace, "quality": a.quality})
        start = time.monotonic()
        started = call(a.socket, "corpus.load", {"count": 10_000_000, "namespace": a.namespace})
        status, seconds = wait_job(a.socket, "corpus.job_status",
                                   {"job_key": started["job_key"]}, start)
        n = started["count"]
        print(f"load q{started['quality']} '{a.namespace}': {n} docs, {status['status']} "
              f"({status['message']}) in {seconds:.3f} s end to end = {n / seconds:.0f} docs/s; "
              f"peak RSS {peak_rss_mib(a.pid):.1f} MiB")
    else:
        result = call(a.socket, "corpus.benchmark", {"namespace": a.namespace})
        for r in result["results"]:
            top = r["top_result"]
            print(f"  {r['query']!r}: embed {r['embed_us']} us, search {r['search_us']} us, "
                  f"top {top['id'] if top else None}")
        print(f"benchmark '{a.namespace}': avg embed {result['avg_embed_us']:.0f} us, "
              f"avg search {result['avg_search_us']:.0f} us, avg total {result['avg_total_us']:.0f} us")


if __name__ == "__main__":
    main()
