#!/usr/bin/env python3
"""Writes rpc_load params for "index.add": one batch of --batch documents per line, --lines lines.

Every document has its own id and its own text ("Q: <question> A: <answer> #<tag>-<n>", from a
TriviaQA file), so that no batch replaces earlier documents or finds its embeddings in the cache.

  add_params.py --triviaqa FILE --namespace NAME --batch 100 --lines 200 --tag run1 --out FILE
"""

import argparse
import gzip
import json


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--triviaqa", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--batch", type=int, required=True)
    ap.add_argument("--lines", type=int, required=True)
    ap.add_argument("--tag", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    with gzip.open(args.triviaqa, "rt", encoding="utf-8", errors="replace") as f:
        pairs = [line.rstrip("\n").partition("\0") for line in f]
    pairs = [(q, a) for q, _, a in pairs if q]
    n = 0
    with open(args.out, "w") as out:
        for _ in range(args.lines):
            docs = []
            for _ in range(args.batch):
                question, answer = pairs[n % len(pairs)]
                docs.append({"id": f"{args.tag}-{n:07d}",
                             "text": f"Q: {question} A: {answer} #{args.tag}-{n}"})
                n += 1
            out.write(json.dumps({"docs": docs, "namespace": args.namespace}) + "\n")


if __name__ == "__main__":
    main()
