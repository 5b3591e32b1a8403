#!/usr/bin/env python3
"""Fusion rules for hybrid search, compared offline on each side's cached candidate lists.

The corpora and query sets are those of measure.py (hq_one, hq_ten; as written, noisy,
synonyms). Each query is asked once per side, as the hybrid search asks it: the vector side
("search", rerank off, top_k 50) and the keyword side (the same with mode "keyword"), and both
candidate lists with their scores are kept in a JSON cache, so later runs need no service. Every
rule then ranks the union of the two lists from what those lists show alone, and we count
recall@1 and recall@10 per set, on all queries and on the odd-numbered ones of each set (the
rules' constants were chosen on the even-numbered ones).

Usage: fusion_lab.py <socket> <triviaqa.txt.gz> --paraphrases FILE [--cache FILE] [--skip-load]
                     [--pairs N] [--queries N]
With a complete cache the service is not contacted. Otherwise "hq_one" and "hq_ten" are filled
first (as measure.py does) unless --skip-load.
"""
import argparse
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # importing measure.py must leave no __pycache__ in the tree
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from measure import fill, noisy, read_pairs  # noqa: E402

CANDIDATES = 50  # what each side gives the fusion for top_k <= 12: max(4 * top_k, 50)
CORPORA = (("one pair per document", "hq_one", lambda i: f"p{i}"),
           ("ten pairs per document", "hq_ten", lambda i: f"t{i // 10}"))


# ---------------------------------------------------------------------------------------------
# Query sets and candidate lists


def query_sets(pairs, count, paraphrases):
    """The sets of measure.py, built the same way (same picks, same noise): name -> [(q, pair)]."""
    rng = random.Random(7)
    step = max(1, len(pairs) // count)
    picked = list(range(0, len(pairs), step))[:count]
    sets = {
        "as written": [(pairs[i][0], i) for i in picked],
        "noisy": [(noisy(pairs[i][0], rng), i) for i in picked],
    }
    if paraphrases:
        index_of = {q: i for i, (q, _) in enumerate(pairs)}
        rewritten = []
        with open(paraphrases, encoding="utf-8") as f:
            for line in f:
                original, _, para = line.rstrip("\n").partition("\t")
                if original in index_of and para:
                    rewritten.append((para, index_of[original]))
        sets["synonyms"] = rewritten[:count]
    return sets


def side(service, namespace, query, mode):
    params = {"namespace": namespace, "query": query, "top_k": CANDIDATES, "rerank": False}
    if mode != "dense":
        params["mode"] = mode
    return [[h["id"], h["score"]] for h in service.call("search", params)["hits"]]


def candidates(args, sets):
    """Cache: namespace -> query text -> {"dense": [[id, score]...], "keyword": [...]}."""
    cache = {}
    if os.path.exists(args.cache):
        with open(args.cache, encoding="utf-8") as f:
            cache = json.load(f)
    missing = [(ns, q) for _, ns, _ in CORPORA for qs in sets.values() for q, _ in qs
               if q not in cache.get(ns, {})]
    if not missing:
        return cache
    from unix_rpc import Service
    service = Service(args.socket)
    if not args.skip_load:
        pairs = read_pairs(args.pairs_file, args.pairs)
        block = lambda q, a: f"Question: {q}\nAnswer: {a}"
        fill(service, "hq_one", [{"id": f"p{i}", "text": block(q, a)}
                                 for i, (q, a) in enumerate(pairs)])
        fill(service, "hq_ten", [{"id": f"t{j}", "text": "\n".join(
            block(q, a) for q, a in pairs[j * 10:j * 10 + 10])}
            for j in range((len(pairs) + 9) // 10)])
    for n, (ns, q) in enumerate(missing):
        cache.setdefault(ns, {})[q] = {"dense": side(service, ns, q, "dense"),
                                       "keyword": side(service, ns, q, "keyword")}
        if n % 500 == 499:
            print(f"  {n + 1}/{len(missing)} queries asked", file=sys.stderr)
    tmp = args.cache + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(cache, f)
    os.replace(tmp, args.cache)
    return cache


# ---------------------------------------------------------------------------------------------
# Fusion rules. Each takes one query's two candidate lists (best first, [id, score]) and returns
# the fused ranking as a list of ids. Only those lists may steer a rule: not the corpus, not the
# query set.


def f32(x):
    """x rounded to a 32-bit float, as the service computes its fused scores."""
    return struct.unpack("f", struct.pack("f", x))[0]


def first_seen(dense, keyword):
    """Position of each id in the order the service meets them: dense candidates, then keyword."""
    order = {}
    for i, _ in dense + keyword:
        order.setdefault(i, len(order))
    return order


def rank(scores, order):
    """Ids by falling score; equal scores keep first-seen order (dense ones, then keyword)."""
    return sorted(order, key=lambda i: (-scores.get(i, 0.0), order[i]))


def service_fusion(alpha):
    """The service's fusion as it stands, in 32-bit floats: alpha * min-max(dense) +
    (1 - alpha) * share-of-best(keyword), a side that did not find a document adding 0."""
    a = f32(alpha)
    b = f32(1.0 - a)

    def fuse(dense, keyword):
        order = first_seen(dense, keyword)
        scores = {}
        if dense:
            lo = min(s for _, s in dense)
            span = f32(max(s for _, s in dense) - lo)
            for i, s in dense:
                if i not in scores:
                    scores[i] = f32(a * (f32(f32(s - lo) / span) if span > 0 else 1.0))
        best = max((s for _, s in keyword), default=0.0)
        seen = set()
        for i, s in keyword:
            if i in seen:
                continue
            seen.add(i)
            part = f32(b * (f32(s / best) if best > 0 else 1.0))
            scores[i] = f32(scores.get(i, 0.0) + part)
        return rank(scores, order)
    return fuse


def keyword_then_dense(dense, keyword):
    """The keyword side orders; the vector side breaks its exact ties and fills the list.

    Sort key: BM25 score, falling (a document the keywords did not find counts 0); then the
    dense cosine, falling (a document the vectors did not return ranks after those they did);
    then keyword order. Documents only the vectors found come after every keyword candidate, best
    cosine first, so a query none of whose words match still gets the vectors' answer."""
    kw, cos = {}, {}
    for i, s in keyword:
        kw.setdefault(i, s)
    for i, s in dense:
        cos.setdefault(i, s)
    korder = {i: n for n, (i, _) in reversed(list(enumerate(keyword)))}
    ids = list(dict.fromkeys([i for i, _ in keyword] + [i for i, _ in dense]))
    return sorted(ids, key=lambda i: (-kw.get(i, 0.0), i not in cos, -cos.get(i, 0.0),
                                      korder.get(i, len(korder))))


def min_max(scores):
    if not scores:
        return []
    lo, hi = min(scores), max(scores)
    return [(s - lo) / (hi - lo) if hi > lo else 1.0 for s in scores]


def share_of_best(scores):
    best = max(scores, default=0.0)
    return [s / best if best > 0 else 1.0 for s in scores]


def z_score(scores):
    """Standard scores over the list, shifted so that its worst candidate maps to 0."""
    if len(scores) < 2:
        return [1.0] * len(scores)
    mean = sum(scores) / len(scores)
    sd = math.sqrt(sum((s - mean) ** 2 for s in scores) / len(scores))
    lo = min(scores)
    return [(s - lo) / sd if sd > 0 else 1.0 for s in scores]


def above_last(scores):
    """Raw cosine above the list's worst candidate: the vectors weigh more when they spread."""
    return [s - scores[-1] for s in scores] if scores else []


def confidence(dense, keyword):
    """What one query's lists say about each side's certainty.

    kgap: relative gap between the keyword side's first two scores; dgap: the dense side's gap
    between its first two, as a share of its spread; nk: keyword candidates found; ktop: best
    BM25 score."""
    ks = [s for _, s in keyword]
    ds = [s for _, s in dense]
    kgap = (ks[0] - ks[1]) / ks[0] if len(ks) > 1 and ks[0] > 0 else 1.0
    dgap = (ds[0] - ds[1]) / (ds[0] - ds[-1]) if len(ds) > 1 and ds[0] > ds[-1] else 0.0
    return {"kgap": kgap, "dgap": dgap, "nk": len(ks), "ktop": ks[0] if ks else 0.0}


def linear(alpha_of, dense_norm=min_max, keyword_norm=share_of_best, keyword_weight=None):
    """alpha * dense + (1 - alpha) * keyword with alpha = alpha_of(confidence) per query; with
    keyword_weight set, alpha_of gives the dense weight and the keyword side keeps that weight."""
    def fuse(dense, keyword):
        order = first_seen(dense, keyword)
        a = alpha_of(confidence(dense, keyword))
        wk = keyword_weight if keyword_weight is not None else 1 - a
        scores = {}
        for (i, _), v in zip(dense, dense_norm([s for _, s in dense])):
            scores.setdefault(i, a * v)
        seen = set()
        for (i, _), v in zip(keyword, keyword_norm([s for _, s in keyword])):
            if i not in seen:
                seen.add(i)
                scores[i] = scores.get(i, 0.0) + wk * v
        return rank(scores, order)
    return fuse


def rrf(weight_dense, k):
    """Weighted reciprocal-rank fusion: w / (k + rank) from the dense side, (1 - w) / (k + rank)
    from the keyword side, ranks from 1."""
    def fuse(dense, keyword):
        order = first_seen(dense, keyword)
        scores = {}
        for r, (i, _) in enumerate(dense):
            scores[i] = scores.get(i, 0.0) + weight_dense / (k + r + 1)
        for r, (i, _) in enumerate(keyword):
            scores[i] = scores.get(i, 0.0) + (1 - weight_dense) / (k + r + 1)
        return rank(scores, order)
    return fuse


def dense_rank_bonus(beta):
    """Keyword share of best plus beta / (1 + dense rank): only the vectors' first few count."""
    def fuse(dense, keyword):
        order = first_seen(dense, keyword)
        scores = {}
        for r, (i, _) in enumerate(dense):
            scores.setdefault(i, beta / (r + 1))
        for (i, _), v in zip(keyword, share_of_best([s for _, s in keyword])):
            scores[i] = scores.get(i, 0.0) + v
        return rank(scores, order)
    return fuse


def dense_only(dense, keyword):
    return [i for i, _ in dense]


def keyword_only(dense, keyword):
    return [i for i, _ in keyword]


CHOSEN = "keyword, ties by dense"
TINY = 1e-6  # a dense weight that only breaks exact keyword ties
RULES = [
    ("dense", dense_only),
    ("keyword", keyword_only),
    ("hybrid α=0.1 (service)", service_fusion(0.1)),
    (CHOSEN, keyword_then_dense),
    ("α=0.05", linear(lambda c: 0.05)),
    ("α=0.2", linear(lambda c: 0.2)),
    ("α=0.3", linear(lambda c: 0.3)),
    ("α=0.3 if kgap<0.03 else ties", linear(lambda c: 0.3 if c["kgap"] < 0.03 else TINY)),
    ("α=0.3·max(0,1−kgap/0.1)", linear(lambda c: 0.3 * max(0.0, 1 - c["kgap"] / 0.1) + TINY)),
    ("α=0.3·dgap/(dgap+kgap)",
     linear(lambda c: 0.3 * c["dgap"] / (c["dgap"] + c["kgap"]) if c["dgap"] + c["kgap"] else 0.15)),
    ("α=0.1 if nk<50 else ties", linear(lambda c: 0.1 if c["nk"] < 50 else TINY)),
    ("α=0.2 if kgap<0.12 and ktop<9 else ties",
     linear(lambda c: 0.2 if c["kgap"] < 0.12 and c["ktop"] < 9 else TINY)),
    ("z-scores α=0.3", linear(lambda c: 0.3, z_score, z_score)),
    ("share of best both α=0.2", linear(lambda c: 0.2, share_of_best, share_of_best)),
    ("raw cosine 0.2·(cos−cos₅₀) + share", linear(lambda c: 0.2, above_last, keyword_weight=1.0)),
    ("share + 0.05/(1+dense rank)", dense_rank_bonus(0.05)),
    ("RRF k=60 w=0.5", rrf(0.5, 60)),
    ("RRF k=1 w=0.2", rrf(0.2, 1)),
]


# ---------------------------------------------------------------------------------------------
# Evaluation


def hits(rule, rows):
    """Per query: (wanted document first, wanted document among the first ten)."""
    out = []
    for dense, keyword, want in rows:
        ids = rule(dense, keyword)[:10]
        out.append((bool(ids) and ids[0] == want, want in ids))
    return out


def recall(flags):
    n = max(1, len(flags))
    return sum(a for a, _ in flags) / n, sum(b for _, b in flags) / n


def rows_for(cache, sets, namespace, doc_of):
    got = cache[namespace]
    return {name: [(got[q]["dense"], got[q]["keyword"], doc_of(i)) for q, i in queries]
            for name, queries in sets.items()}


SPLITS = (("all queries", lambda r: r),
          ("even-numbered queries (constants chosen here)", lambda r: r[0::2]),
          ("odd-numbered queries (held out)", lambda r: r[1::2]))


def goals(result, corpus_of):
    """Which goals a rule meets on one split: result[(namespace, set)] = (R@1, R@10)."""
    misses = []
    for (ns, name), (r1, r10) in result[CHOSEN].items():
        best = [max(result[s][(ns, name)][j] for s in ("dense", "keyword")) for j in (0, 1)]
        for j, (got, label) in enumerate(((r1, "R@1"), (r10, "R@10"))):
            if got < best[j] - 0.005 - 1e-9:
                misses.append(f"{corpus_of[ns]} {name} {label} {got:.3f} < better side {best[j]:.3f}")
            if name == "synonyms" and got <= best[j] + 1e-9:
                misses.append(f"{corpus_of[ns]} synonyms {label} {got:.3f} not above {best[j]:.3f}")
    ten = {name: v for (ns, name), v in result[CHOSEN].items() if ns == "hq_ten"}
    for name, j, floor in (("as written", 0, 0.98), ("noisy", 1, 0.95), ("synonyms", 1, 0.95)):
        if name in ten and ten[name][j] < floor:
            misses.append(f"ten pairs {name} R@{1 if j == 0 else 10} {ten[name][j]:.3f} < {floor}")
    return misses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("pairs_file")
    ap.add_argument("--paraphrases")
    ap.add_argument("--cache", default="/tmp/fusion_lab_cache.json")
    ap.add_argument("--pairs", type=int, default=5000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--skip-load", action="store_true")
    args = ap.parse_args()

    pairs = read_pairs(args.pairs_file, args.pairs)
    sets = query_sets(pairs, args.queries, args.paraphrases)
    cache = candidates(args, sets)
    flags = {}  # (rule, namespace, set) -> per-query hits
    for _, namespace, doc_of in CORPORA:
        for name, rows in rows_for(cache, sets, namespace, doc_of).items():
            for label, rule in RULES:
                flags[(label, namespace, name)] = hits(rule, rows)
    corpus_of = {ns: corpus for corpus, ns, _ in CORPORA}
    for split, pick in SPLITS:
        result = {label: {(ns, name): recall(pick(flags[(label, ns, name)]))
                          for _, ns, _ in CORPORA for name in sets} for label, _ in RULES}
        for corpus, namespace, _ in CORPORA:
            n = {name: len(pick(flags[("dense", namespace, name)])) for name in sets}
            print(f"\n{corpus}, {split}")
            print("| rule | " + " | ".join(f"{s} R@1 / R@10 (n={n[s]})" for s in sets) + " |")
            print("|---" * (len(sets) + 1) + "|")
            for label, _ in RULES:
                cells = [f"{r1:.3f} / {r10:.3f}" for r1, r10 in
                         (result[label][(namespace, s)] for s in sets)]
                print(f"| {label} | " + " | ".join(cells) + " |")
        misses = goals(result, corpus_of)
        print(f"\ngoals for \"{CHOSEN}\" on {split}: " + ("all met" if not misses else
                                                         "missed: " + "; ".join(misses)))


if __name__ == "__main__":
    main()
