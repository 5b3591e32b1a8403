#!/usr/bin/env python3
"""Fills a namespace of a running service for the search benchmarks and writes rpc_load params.

Documents are "Q: <question> A: <answer>" texts from a TriviaQA file (records "question\\0answer\\n",
gzip); beyond the file's size they repeat with a copy number, so that every text is distinct and
has to be embedded. They go in through "index.add" in batches of --batch, and the documents per
second of that are printed. Then one params line per query is written for rpc_load: "search"
params (the questions, reranked with --rerank) or, with --vectors, "vectors.search" params with
random unit vectors after filling the namespace through "vectors.add".

  prepare.py --socket PATH --triviaqa FILE --namespace NAME --docs N [--quality 1] [--batch 100]
             [--rerank] [--vectors DIMS] --params-out FILE [--queries 2000] [--query-offset 0]
"""

import argparse
import gzip
import http.client
import json
import math
import random
import socket
import sys
import time


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=600)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


def rpc(conn, method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if "error" in answer:
        sys.exit(f"{method}: {answer['error']}")
    return answer["result"]


def read_pairs(path):
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            question, _, answer = line.rstrip("\n").partition("\0")
            if question:
                yield question, answer


def unit_vector(rng, dims):
    v = [rng.gauss(0.0, 1.0) for _ in range(dims)]
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [round(x / norm, 6) for x in v]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--triviaqa", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--docs", type=int, required=True)
    ap.add_argument("--quality", type=int, default=1)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--rerank", action="store_true")
    ap.add_argument("--vectors", type=int, default=0, help="dimensions; fill with vectors.add")
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--query-offset", type=int, default=0, help="first question to ask")
    ap.add_argument("--params-out", required=True)
    args = ap.parse_args()

    pairs = list(read_pairs(args.triviaqa))
    conn = UnixHTTPConnection(args.socket)
    rpc(conn, "namespace.create", {"name": args.namespace, "quality": args.quality})
    rng = random.Random(7)

    started = time.monotonic()
    for first in range(0, args.docs, args.batch):
        count = min(args.batch, args.docs - first)
        if args.vectors:
            entries = [{"id": f"v-{i}", "vector": unit_vector(rng, args.vectors)}
                       for i in range(first, first + count)]
            rpc(conn, "vectors.add", {"entries": entries, "namespace": args.namespace})
        else:
            docs = []
            for i in range(first, first + count):
                question, answer = pairs[i % len(pairs)]
                copy = i // len(pairs)
                text = f"Q: {question} A: {answer}" + (f" #{copy}" if copy else "")
                docs.append({"id": f"tqa-{i:07d}", "text": text})
            rpc(conn, "index.add", {"docs": docs, "namespace": args.namespace})
    seconds = time.monotonic() - started
    if args.docs:
        what = "vectors.add" if args.vectors else "index.add"
        print(f"{what}: {args.docs} docs in batches of {args.batch}: {seconds:.2f} s, "
              f"{args.docs / seconds:.0f} docs/s")

    with open(args.params_out, "w") as out:
        for i in range(args.queries):
            if args.vectors:
                params = {"vector": unit_vector(rng, args.vectors), "top_k": 10,
                          "namespace": args.namespace}
            else:
                question = pairs[(args.query_offset + i) % len(pairs)][0]
                params = {"query": question, "top_k": 10,
                          "namespace": args.namespace, "rerank": args.rerank}
            out.write(json.dumps(params) + "\n")


if __name__ == "__main__":
    main()
