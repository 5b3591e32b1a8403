"""Disk given back and backups, measured against a running service.

    python3 bench/lifecycle/lifecycle.py --socket PATH [--docs 100000] [--parts compaction,backup,reembed]

1. Fills a namespace with DOCS documents of about 300 bytes, deletes 90% of them by a metadata
   filter and compacts it; fills a second namespace with only the remaining documents and
   compacts that too. Prints both sizes and their ratio (goal: at most 1.3).
2. Backs the first namespace up while a second connection keeps adding small batches, and prints
   the backup's speed and the writer's latency with and without a backup running beside it.
3. Re-embeds a namespace of DOCS documents against filling it with "index.add", both with an
   empty embedding cache (a re-embedding follows a model change, which empties it), twice each.
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from unix_rpc import Service  # noqa: E402


def text_of(i):
    words = " ".join(f"word{(i * 7 + k) % 997}" for k in range(40))
    return f"document {i}: {words}"


def fill(svc, ns, ids, batch=500):
    for start in range(0, len(ids), batch):
        docs = [{"id": f"c{i}", "text": text_of(i), "metadata": {"keep": i % 10 == 0}}
                for i in ids[start:start + batch]]
        svc.call("index.add", {"namespace": ns, "docs": docs})


def size(svc, ns):
    return svc.call("namespace.stats", {"name": ns})["storage_bytes"]


def writer(sock, ns, stop, latencies):
    svc = Service(sock)
    n = 0
    while not stop.is_set():
        docs = [{"id": f"w{n}-{k}", "text": text_of(n * 10 + k)} for k in range(10)]
        started = time.perf_counter()
        svc.call("index.add", {"namespace": ns, "docs": docs})
        latencies.append(time.perf_counter() - started)
        n += 1


def with_writer(sock, ns, work, seconds=None):
    stop = threading.Event()
    latencies = []
    thread = threading.Thread(target=writer, args=(sock, ns, stop, latencies))
    thread.start()
    result = None
    if work is None:
        time.sleep(seconds)
    else:
        result = work()
    stop.set()
    thread.join()
    return result, latencies


def describe(latencies):
    ordered = sorted(latencies)
    p99 = ordered[int(0.99 * (len(ordered) - 1))]
    return (f"{len(ordered)} batches, median {statistics.median(ordered) * 1e3:.1f} ms, "
            f"p99 {p99 * 1e3:.1f} ms, longest {ordered[-1] * 1e3:.1f} ms")


def reembed_rate(svc, ns, docs):
    """Documents per second of "index.add" filling `ns`, then of re-embedding it."""
    svc.call("namespace.create", {"name": ns, "quality": 1})
    svc.call("cache.clear", {})
    started = time.perf_counter()
    for start in range(0, docs, 500):
        batch = [{"id": f"r{i}", "text": f"{ns} " + text_of(i), "metadata": {"keep": True}}
                 for i in range(start, min(docs, start + 500))]
        svc.call("index.add", {"namespace": ns, "docs": batch})
    added = docs / (time.perf_counter() - started)
    svc.call("cache.clear", {})
    started = time.perf_counter()
    key = svc.call("namespace.reembed", {"name": ns})["job_key"]
    while True:
        job = svc.call("jobs.status", {"key": key})
        if job["status"] != "running":
            break
        time.sleep(0.05)
    reembedded = docs / (time.perf_counter() - started)
    if job["status"] != "completed":
        raise SystemExit(f"reembed {job['status']}: {job['message']}")
    svc.call("namespace.delete", {"name": ns})
    return added, reembedded


def compaction(svc, args):
    svc.call("namespace.create", {"name": "used", "quality": 1})
    fill(svc, "used", list(range(args.docs)))
    full = size(svc, "used")
    deleted = svc.call("index.delete_where", {"namespace": "used", "where": {"keep": False}})
    after_delete = size(svc, "used")
    compacted = svc.call("namespace.compact", {"name": "used"})
    svc.call("namespace.create", {"name": "fresh", "quality": 1})
    fill(svc, "fresh", list(range(0, args.docs, 10)))
    fresh = svc.call("namespace.compact", {"name": "fresh"})
    print(f"compaction: {args.docs} documents {full / 1e6:.1f} MB; {deleted['deleted']} deleted: "
          f"{after_delete / 1e6:.1f} MB; compacted {compacted['bytes_after'] / 1e6:.2f} MB; "
          f"fresh namespace with the rest {fresh['bytes_after'] / 1e6:.2f} MB; "
          f"ratio {compacted['bytes_after'] / fresh['bytes_after']:.2f} (goal <= 1.3)")


def backup(svc, args):
    # The backup of a larger namespace, so that it lasts long enough to see a stall.
    svc.call("namespace.create", {"name": "backed", "quality": 1})
    fill(svc, "backed", list(range(args.docs)))
    _, quiet = with_writer(args.socket, "backed", None, seconds=5)
    with tempfile.TemporaryDirectory() as out:
        path = os.path.join(out, "backed.backup")
        taken, busy = with_writer(
            args.socket, "backed",
            lambda: svc.call("namespace.backup", {"name": "backed", "path": path}))
    print(f"backup: {taken['bytes'] / 1e6:.1f} MB in {taken['seconds']:.2f} s = "
          f"{taken['bytes'] / 1e6 / taken['seconds']:.0f} MB/s")
    print(f"writer alone:        {describe(quiet)}")
    print(f"writer beside it:    {describe(busy)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--docs", type=int, default=100000)
    parser.add_argument("--parts", default="compaction,backup,reembed")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    svc = Service(args.socket)
    if "compaction" in parts:
        compaction(svc, args)
    if "backup" in parts:
        backup(svc, args)
    if "reembed" in parts:
        for round_ in range(2):
            added, reembedded = reembed_rate(svc, f"reembed{round_}", args.docs)
            print(f"reembed round {round_ + 1}: index.add {added:.0f} docs/s, namespace.reembed "
                  f"{reembedded:.0f} docs/s, ratio {reembedded / added:.2f}")


if __name__ == "__main__":
    main()
