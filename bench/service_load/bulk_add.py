#!/usr/bin/env python3
"""Adds TriviaQA documents to one namespace as fast as one client can, in batches, until it gets
SIGTERM or SIGINT; then prints the documents per second it reached.

Every text carries a tag of its own, so that no embedding is a cache hit of another benchmark's.

  bulk_add.py --socket PATH --triviaqa FILE --namespace NAME [--batch 500] [--quality 1]
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "search_load"))
from prepare import UnixHTTPConnection, read_pairs, rpc  # noqa: E402

stopping = False


def stop(_signum, _frame):
    global stopping
    stopping = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--triviaqa", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--quality", type=int, default=1)
    args = ap.parse_args()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    pairs = list(read_pairs(args.triviaqa))
    conn = UnixHTTPConnection(args.socket)
    rpc(conn, "namespace.create", {"name": args.namespace, "quality": args.quality})

    added = 0
    started = time.monotonic()
    while not stopping:
        docs = []
        for i in range(added, added + args.batch):
            question, answer = pairs[i % len(pairs)]
            docs.append({"id": f"bulk-{i:08d}", "text": f"Q: {question} A: {answer} (bulk {i})"})
        rpc(conn, "index.add", {"docs": docs, "namespace": args.namespace})
        added += args.batch
    seconds = time.monotonic() - started
    print(f"bulk index.add: {added} docs in batches of {args.batch}: {seconds:.2f} s, "
          f"{added / seconds:.0f} docs/s", flush=True)


if __name__ == "__main__":
    main()
