"""Streams new texts through "embed" and reports the rate and the service's CPU time per text.

    python3 bench/lifecycle/cache_stream.py --socket PATH --pid PID [--texts 100000]

Every text is new, so each one is embedded by the daemon and put into the embedding cache; with a
size limit, the cache's writer thread evicts as it goes. The service's CPU time (user + system,
all threads) is read from /proc before and after.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from unix_rpc import Service  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--texts", type=int, default=100000)
    parser.add_argument("--batch", type=int, default=200)
    args = parser.parse_args()
    svc = Service(args.socket)
    cpu0, t0 = cpu_seconds(args.pid), time.perf_counter()
    for start in range(0, args.texts, args.batch):
        texts = [f"streamed text number {i} about topic {i % 977}"
                 for i in range(start, start + args.batch)]
        svc.call("embed", {"texts": texts, "quality": 1})
    stats = svc.call("cache.stats", {})  # waits for the pending entries to be written
    cpu1, t1 = cpu_seconds(args.pid), time.perf_counter()
    print(f"{args.texts} texts in {t1 - t0:.1f} s ({args.texts / (t1 - t0):.0f}/s), service CPU "
          f"{(cpu1 - cpu0) / args.texts * 1e6:.0f} us per text; cache: {stats['count']} entries, "
          f"{stats['size_bytes'] / 1e6:.1f} MB on disk, {stats['evictions']} evicted, "
          f"limit {stats['limit_mb']:.0f} MB")


if __name__ == "__main__":
    main()
