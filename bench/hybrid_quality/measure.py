#!/usr/bin/env python3
"""Retrieval quality of "search" in its three modes on TriviaQA pairs, through a running service.

Two corpora are put into two namespaces: one pair per document ("Question: q\\nAnswer: a") and
ten pairs per document (the same blocks, ten in a row). Each question is then searched with
rerank off, as written, with noise (30% of its words dropped, a one-character typo in a third of
the rest, deterministic), and rewritten with WordNet synonyms (the paraphrase set of
bench/embedderd/make_paraphrases.py), and we count how often the document holding the question is
the first hit (recall@1) or among the first ten (recall@10): for the vector side alone
("dense"), the keyword side alone ("keyword"), and "hybrid" at each weight of --alphas.

Usage: measure.py <socket> <triviaqa.txt.gz> [--pairs N] [--queries N] [--paraphrases FILE]
                  [--alphas 0.1,0.3,0.5] [--skip-load]
Prints one table per corpus. The service and its daemon must be running; the namespaces
"hq_one" and "hq_ten" are created (quality 1) and filled unless --skip-load.
"""
import argparse
import gzip
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from unix_rpc import Service  # noqa: E402


def read_pairs(path, limit):
    pairs = []
    with gzip.open(path, "rb") as f:
        for line in f:
            q, _, a = line.rstrip(b"\n").partition(b"\0")
            pairs.append((q.decode("utf-8", "replace"), a.decode("utf-8", "replace")))
            if len(pairs) == limit:
                break
    return pairs


def noisy(question, rng):
    words = question.split()
    kept = [w for w in words if rng.random() >= 0.3] or words[:1]
    out = []
    for w in kept:
        if len(w) >= 3 and rng.random() < 1 / 3:
            i = rng.randrange(len(w))
            w = w[:i] + rng.choice("abcdefghijklmnopqrstuvwxyz") + w[i + 1:]
        out.append(w)
    return " ".join(out)


def fill(service, name, docs):
    try:
        service.call("namespace.create", {"name": name, "quality": 1})
    except RuntimeError:
        pass
    for start in range(0, len(docs), 200):
        service.call("index.add", {"namespace": name, "docs": docs[start:start + 200]})


def recall(service, name, queries, mode, alpha):
    at1 = at10 = 0
    for query, want in queries:
        params = {"namespace": name, "query": query, "top_k": 10, "rerank": False}
        if mode != "dense":
            params["mode"] = mode
        if alpha is not None:
            params["alpha"] = alpha
        ids = [h["id"] for h in service.call("search", params)["hits"]]
        at1 += bool(ids) and ids[0] == want
        at10 += want in ids
    return at1 / len(queries), at10 / len(queries)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("pairs_file")
    ap.add_argument("--pairs", type=int, default=5000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--paraphrases")
    ap.add_argument("--alphas", default="0.1,0.2,0.3,0.5,0.7")
    ap.add_argument("--skip-load", action="store_true")
    args = ap.parse_args()

    service = Service(args.socket)
    pairs = read_pairs(args.pairs_file, args.pairs)
    block = lambda q, a: f"Question: {q}\nAnswer: {a}"
    one = [{"id": f"p{i}", "text": block(q, a)} for i, (q, a) in enumerate(pairs)]
    ten = [{"id": f"t{j}", "text": "\n".join(block(q, a) for q, a in pairs[j * 10:j * 10 + 10])}
           for j in range((len(pairs) + 9) // 10)]
    if not args.skip_load:
        fill(service, "hq_one", one)
        fill(service, "hq_ten", ten)

    rng = random.Random(7)
    step = max(1, len(pairs) // args.queries)
    picked = list(range(0, len(pairs), step))[:args.queries]
    sets = {
        "as written": [(pairs[i][0], i) for i in picked],
        "noisy": [(noisy(pairs[i][0], rng), i) for i in picked],
    }
    if args.paraphrases:
        index_of = {q: i for i, (q, _) in enumerate(pairs)}
        rewritten = []
        with open(args.paraphrases, encoding="utf-8") as f:
            for line in f:
                original, _, para = line.rstrip("\n").partition("\t")
                if original in index_of and para:
                    rewritten.append((para, index_of[original]))
        sets["synonyms"] = rewritten[:args.queries]

    modes = [("dense", None), ("keyword", None)] + [
        ("hybrid", float(a)) for a in args.alphas.split(",")]
    for corpus, name, doc_of in (("one pair per document", "hq_one", lambda i: f"p{i}"),
                                 ("ten pairs per document", "hq_ten", lambda i: f"t{i // 10}")):
        print(f"\n{corpus} ({len(one) if name == 'hq_one' else len(ten)} documents)")
        print("| mode | " + " | ".join(f"{s} R@1 / R@10 (n={len(q)})" for s, q in sets.items()) + " |")
        print("|---" * (len(sets) + 1) + "|")
        for mode, alpha in modes:
            cells = []
            for queries in sets.values():
                r1, r10 = recall(service, name, [(q, doc_of(i)) for q, i in queries], mode, alpha)
                cells.append(f"{r1:.3f} / {r10:.3f}")
            label = mode if alpha is None else f"hybrid α={alpha}"
            print(f"| {label} | " + " | ".join(cells) + " |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
