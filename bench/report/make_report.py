#!/usr/bin/env python3
"""Turns the raw figures of scripts/bench.sh into docs/performance.md and its chart.

  make_report.py --results DIR --command "scripts/bench.sh" --seconds N --build-seconds N
      --markdown FILE --chart FILE

DIR holds index_scan.csv (index_scan), results.tsv (one "key<TAB>tool output line" per figure),
logger.json and open_namespace.json (Google Benchmark JSON) and corpus.txt (corpus_load/run.sh).
Every ratio compares figures of the same run.
"""

import argparse
import csv
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
from collections import defaultdict

WATCHED_FLAGS = ["sse4_2", "avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512vl", "avx512_vnni"]


def fmt(x, digits=3):
    if x is None:
        return "–"
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def verdict(ok):
    return "–" if ok is None else ("holds" if ok else "**does not hold**")


def machine():
    info = {"cores": os.cpu_count(), "model": "?", "flags": [], "memory_gib": None}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and info["model"] == "?":
                    info["model"] = value.strip()
                elif key == "flags" and not info["flags"]:
                    present = set(value.split())
                    info["flags"] = [fl for fl in WATCHED_FLAGS if fl in present]
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    info["memory_gib"] = int(line.split()[1]) / 1048576
    except OSError:
        pass
    return info


def key_values(line):
    return dict(re.findall(r"(\w+)=([^\s]+)", line))


def read_results(path):
    results = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, _, text = line.rstrip("\n").partition("\t")
                results[key] = text
    return results


def read_scan(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            for r in csv.DictReader(f):
                rows.append({"count": int(r["count"]), "dims": int(r["dims"]), "method": r["method"],
                             "threads": int(r["threads"]), "filter": r["filter"],
                             "bytes": int(r["bytes"]), "ms": float(r["median_ms"])})
    return rows


def read_benchmark(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f).get("benchmarks", [])


class Scan:
    def __init__(self, rows):
        self.rows = rows
        self.sizes = []
        for r in rows:
            if (r["count"], r["dims"]) not in self.sizes:
                self.sizes.append((r["count"], r["dims"]))
        self.threads = sorted({r["threads"] for r in rows}) or [1]

    def get(self, size, method, threads=1, filt="none", bytes_=None):
        for r in self.rows:
            if ((r["count"], r["dims"]) == size and r["method"] == method
                    and r["threads"] == threads and r["filter"] == filt
                    and (bytes_ is None or r["bytes"] == bytes_)):
                return r
        return None

    def ms(self, *args, **kwargs):
        r = self.get(*args, **kwargs)
        return r["ms"] if r else None

    def stream_ms(self, size, threads, nbytes):
        """The streaming read of nbytes: measured when such a read ran, else from the bandwidth
        of the largest read of that size."""
        r = self.get(size, "stream", threads, bytes_=nbytes)
        if r:
            return r["ms"], False
        reads = [x for x in self.rows
                 if (x["count"], x["dims"]) == size and x["method"] == "stream"
                 and x["threads"] == threads]
        if not reads:
            return None, False
        best = max(reads, key=lambda x: x["bytes"])
        return best["ms"] * nbytes / best["bytes"], True

    def bandwidth(self, threads):
        """GB/s of the largest streaming read."""
        reads = [x for x in self.rows if x["method"] == "stream" and x["threads"] == threads]
        if not reads:
            return None
        best = max(reads, key=lambda x: x["bytes"])
        return best["bytes"] / (best["ms"] / 1e3) / 1e9


FAISS_PEER = {"int8": "faiss_sq8", "binary16": "faiss_sq_fp16"}
METHOD_NAMES = {
    "int8": "int8 (ours)", "binary16": "binary16 (ours)", "stream": "streaming read",
    "faiss_flat_ip": "FAISS IndexFlatIP (float32)", "faiss_sq8": "FAISS SQ 8-bit",
    "faiss_sq_fp16": "FAISS SQ fp16",
}


def size_name(size):
    count, dims = size
    return f"{count:,} × {dims}"


def scan_section(scan, faiss_version):
    out = ["## Index scan", "",
           "Top 10, no filter, one query at a time; median milliseconds per query. "
           "\"÷ stream\" is the time divided by a plain streaming read of the same number of "
           "bytes with the same number of threads (1.0: the scan runs at memory speed), in "
           "memory mapped as the index maps its codes and measured in turn with the scans, "
           "query by query. "
           "\"FlatIP ÷ this\" and \"FAISS SQ ÷ this\" are how many times faster than FAISS "
           "IndexFlatIP and than FAISS's scalar quantizer of the same width (8-bit for int8, "
           "fp16 for binary16) a method is. FAISS runs on one thread.", ""]
    if faiss_version:
        out[-1:-1] = ["", f"FAISS is Debian's `libfaiss-dev` {faiss_version}, compiled for baseline "
                      "x86-64 (FAISS chooses its SIMD code at compile time, so this build has no "
                      "AVX2 paths); the comparison is with this build, not with a FAISS built "
                      "for this processor."]
    rows = []
    for size in scan.sizes:
        flat = scan.ms(size, "faiss_flat_ip")
        for method in ["int8", "binary16"]:
            for threads in scan.threads:
                r = scan.get(size, method, threads)
                if not r:
                    continue
                stream, _ = scan.stream_ms(size, threads, r["bytes"])
                peer = scan.ms(size, FAISS_PEER[method])
                label = "one thread" if threads == 1 else f"shared scan ({threads} threads)"
                rows.append([size_name(size), f"{METHOD_NAMES[method]}, {label}", fmt(r["ms"]),
                             fmt(ratio(r["ms"], stream)), fmt(ratio(flat, r["ms"])),
                             fmt(ratio(peer, r["ms"]))])
        for threads in scan.threads:
            for r in [x for x in scan.rows if (x["count"], x["dims"]) == size
                      and x["method"] == "stream" and x["threads"] == threads]:
                rows.append([size_name(size),
                             f"streaming read of {r['bytes'] / 1e6:,.1f} MB, {threads} thread"
                             + ("s" if threads > 1 else ""),
                             fmt(r["ms"]), "1", fmt(ratio(flat, r["ms"])), ""])
        for method in ["faiss_flat_ip", "faiss_sq8", "faiss_sq_fp16"]:
            r = scan.get(size, method)
            if not r:
                continue
            stream, estimated = scan.stream_ms(size, 1, r["bytes"])
            rows.append([size_name(size), METHOD_NAMES[method], fmt(r["ms"]),
                         fmt(ratio(r["ms"], stream)) + (" (from bandwidth)" if estimated else ""),
                         fmt(ratio(flat, r["ms"])), ""])
    out.append(table(["vectors", "method", "ms/query", "÷ stream", "FlatIP ÷ this",
                      "FAISS SQ ÷ this"], rows))
    return out


# A filtered scan counts as slower than the unfiltered one when it takes more than this many times
# as long. Both are measured in turn, query by query, yet two scans doing the same work still
# differ by up to a few percent between runs on this kind of machine.
FILTER_NOISE = 1.03


def filter_section(scan):
    out = ["## Filtered scans", "",
           "The same indexes with a metadata filter passing 1% and one passing 50% of the "
           "documents (an equality on a metadata member). Ratios are to the unfiltered scan of "
           "the same index with the same threads, measured in turn query by query; above "
           f"{FILTER_NOISE} (past the few percent that the same work varies by between runs) the "
           "filter makes the scan slower.", ""]
    rows = []
    for size in scan.sizes:
        for method in ["int8", "binary16"]:
            for threads in scan.threads:
                none = scan.ms(size, method, threads)
                if none is None:
                    continue
                one = scan.ms(size, method, threads, "1%")
                half = scan.ms(size, method, threads, "50%")
                rows.append([size_name(size), method, threads, fmt(none), fmt(one),
                             fmt(ratio(one, none)), fmt(half), fmt(ratio(half, none))])
    out.append(table(["vectors", "precision", "threads", "no filter ms", "1% ms", "1% ÷ none",
                      "50% ms", "50% ÷ none"], rows))
    return out


def median_load(results, prefix):
    """Median rps, p50 and p99 over the rounds of one rpc_load figure."""
    runs = [key_values(v) for k, v in results.items() if k == prefix or k.startswith(prefix + ".r")]
    runs = [r for r in runs if "rps" in r]
    if not runs:
        return None
    return {
        "rps": statistics.median(float(r["rps"]) for r in runs),
        "p50": statistics.median(float(r["p50_us"]) for r in runs),
        "p99": statistics.median(float(r["p99_us"]) for r in runs),
        "failures": sum(int(r.get("failures", 0)) for r in runs),
        "runs": len(runs),
    }


def service_section(results):
    out = ["## The service end to end", "",
           "The service with the project's daemon in a scratch home, driven by `rpc_load` over "
           "the Unix socket with keep-alive connections. \"Ceiling\" is `http_ceiling`, a trivial "
           "HTTP responder on a Unix socket driven the same way: the most this machine's HTTP path "
           "can give. Requests per second and latency percentiles in microseconds; \"health\", "
           "\"index.count\" and the ceiling are medians of alternating rounds.", ""]
    rows = []

    def add(label, key, clients, extra=""):
        m = median_load(results, key)
        if m:
            fail = f" ({m['failures']} failed)" if m["failures"] else ""
            rows.append([label, clients, fmt(m["rps"]) + fail, fmt(m["p50"]), fmt(m["p99"]), extra])
        return m

    for clients in (1, 8):
        ceiling = add("ceiling (trivial responder)", f"ceiling.health.c{clients}", clients)
        health = median_load(results, f"health.c{clients}")
        add("\"health\"", f"health.c{clients}", clients,
            f"{fmt(ratio(health['rps'], ceiling['rps']))} × ceiling" if health and ceiling else "")
        add("\"index.count\"", f"index.count.c{clients}", clients)
    for key in sorted(k for k in results if k.startswith("vectors.search.")):
        docs, clients = re.match(r"vectors\.search\.d(\d+)\.c(\d+)", key).groups()
        add(f"\"vectors.search\", {int(docs):,} × 384", key, clients)
    search_keys = sorted({re.sub(r"\.r\d+$", "", k) for k in results if k.startswith("search.")},
                         key=lambda k: [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", k)])
    for key in search_keys:
        if m := re.match(r"search\.d(\d+)\.rerank_(\w+)\.(\w+)\.c(\d+)", key):
            docs, rerank, cached, clients = m.groups()
            label = (f"\"search\", {int(docs):,} docs, "
                     f"{'reranked' if rerank == 'yes' else 'no rerank'}, {cached}")
        elif m := re.match(r"search\.d(\d+)\.mode_(\w+)\.(\w+)\.c(\d+)", key):
            docs, mode, cached, clients = m.groups()
            label = f"\"search\", {int(docs):,} docs, {mode} mode, no rerank, {cached}"
        else:
            continue
        add(label, key, clients)
    for key in sorted(k for k in results if k.startswith("index.add.")):
        batch, clients = re.match(r"index\.add\.b(\d+)\.c(\d+)", key).groups()
        m = median_load(results, key)
        add(f"\"index.add\", batches of {batch}", key, clients,
            f"{fmt(m['rps'] * int(batch))} docs/s" if m else "")
    out.append(table(["request", "clients", "requests/s", "p50 µs", "p99 µs", ""], rows))
    fills = [(k, v) for k, v in results.items() if k.startswith(("index.fill.", "vectors.fill."))]
    if fills:
        out += ["", "Filling the namespaces (one client, batches of 100): " +
                "; ".join(v for _, v in fills) + "."]
    return out


def other_section(results, results_dir, scan):
    out = ["## Other figures", ""]
    rows = []
    for key, label in [("embed.one_client.batch5000", "one client, batches of 5,000"),
                       ("embed.c8.batch100", "8 clients, batches of 100")]:
        m = re.search(r"([\d.]+) texts/s", results.get(key, ""))
        if m:
            rows.append(["daemon embedding throughput, " + label, f"{fmt(float(m.group(1)))} texts/s"])
    corpus_path = os.path.join(results_dir, "corpus.txt")
    if os.path.exists(corpus_path):
        with open(corpus_path) as f:
            restarted = False
            for line in f:
                if line.startswith("restart with"):
                    restarted = True
                m = re.match(r"service answering after ([\d.]+) s", line.strip())
                if m and restarted:
                    rows.append(["service start-up with both corpus namespaces on disk, until "
                                 "\"health\"", f"{float(m.group(1)):.2f} s"])
                m = re.match(r"benchmark '([^']+)': avg embed (\d+) us, avg search (\d+) us",
                             line.strip())
                if m:
                    rows.append([f"\"corpus.benchmark\" on '{m.group(1)}'",
                                 f"embed {m.group(2)} µs, search {m.group(3)} µs (averages)"])
                m = re.match(r"load q(\d) '([^']+)': (\d+) docs, (\w+).* in ([\d.]+) s end to end = "
                             r"(\d+) docs/s; peak RSS ([\d.]+) MiB", line.strip())
                if m:
                    q, ns, n, status, seconds, rate, rss = m.groups()
                    rows.append([f"corpus load, quality {q} ({int(n):,} docs, {status})",
                                 f"{float(seconds):.2f} s, {fmt(float(rate))} docs/s, "
                                 f"peak RSS {float(rss):,.0f} MiB"])
    for b in read_benchmark(os.path.join(results_dir, "open_namespace.json")):
        m = re.match(r"BM_OpenNamespace/(\d+)/(\d+)", b["name"])
        if m:
            rows.append([f"opening a {int(m.group(1)):,}-document namespace of quality "
                         f"{m.group(2)} (Collection::open)",
                         f"{b['real_time']:.0f} ms wall, {b.get('cpu_ms', 0):.0f} ms CPU"])
    for key, label in [("service.start.empty", "service start-up, empty home, until \"health\""),
                       ("service.start.loaded",
                        "service start-up with the benchmark's namespaces on disk, until \"health\"")]:
        if key in results:
            rows.append([label, f"{float(key_values(results[key])['seconds']):.2f} s"])
    for b in read_benchmark(os.path.join(results_dir, "logger.json")):
        if b.get("run_type") == "aggregate":
            continue
        which = "own source per thread" if b["name"].startswith("BM_LogTwoThreads/0") \
            else "one shared source"
        accepted = b.get("accepted")
        rows.append([f"`Logger::log`, two threads, {which}",
                     f"{fmt(b.get('items_per_second'))} calls/s, {fmt(accepted)} records/s queued"])
    out.append(table(["figure", "value"], rows))
    mcp_path = os.path.join(results_dir, "mcp.txt")
    if os.path.exists(mcp_path):
        runs = defaultdict(list)
        with open(mcp_path) as f:
            for line in f:
                kv = key_values(line)
                if "rps" in kv:
                    runs[(kv["method"], kv["via"])].append(kv)
        mcp_rows = []
        for method in ("health", "search"):
            rpc = runs.get((method, "rpc"))
            mcp = runs.get((method, "mcp"))
            if not rpc or not mcp:
                continue
            p50 = {via: statistics.median(float(r["p50_us"]) for r in rs)
                   for via, rs in (("rpc", rpc), ("mcp", mcp))}
            rps = {via: statistics.median(float(r["rps"]) for r in rs)
                   for via, rs in (("rpc", rpc), ("mcp", mcp))}
            mcp_rows.append([f"\"{method}\"" + (" (cached, 10,000 docs)" if method == "search" else ""),
                             fmt(rps["rpc"]), fmt(rps["mcp"]), fmt(ratio(rps["mcp"], rps["rpc"])),
                             fmt(p50["rpc"]), fmt(p50["mcp"])])
        if mcp_rows:
            out += ["", "The same methods called as MCP tools through \"/mcp\" and through \"/rpc\" "
                    "(`bench/mcp_load/run.sh`, one client, medians of three alternating rounds):", "",
                    table(["request", "/rpc requests/s", "/mcp requests/s", "/mcp ÷ /rpc",
                           "/rpc p50 µs", "/mcp p50 µs"], mcp_rows)]
    return out


WHERE_EXPRESSIONS = {
    0: "none (the same search)",
    1: "`group` $in 40 of 50 values (80% pass)",
    2: "`year` $gte: a numeric range (87.5% pass)",
    3: "`rank` $lt: a numeric range passing 1%",
    4: "`group` equality (2% pass)",
}


def where_rows(benchmarks):
    """(precision, expression, docs, x_unfiltered, best_ms) of BM_SearchWhere."""
    rows = []
    for b in benchmarks:
        m = re.match(r"BM_SearchWhere/(\d+)/(\d+)/(\d+)", b["name"])
        if m and "x_unfiltered" in b:
            rows.append(("int8" if m.group(1) == "0" else "binary16", int(m.group(3)),
                         int(m.group(2)), b["x_unfiltered"], b["best_ms"]))
    return rows


def where_goals(benchmarks):
    rows = []
    for precision, expression, docs, x, _ in where_rows(benchmarks):
        if expression in (1, 2):
            rows.append([f"a scan with a where of one {'$in' if expression == 1 else 'numeric range'}"
                         f" ≤ 1.1 × the unfiltered scan, {docs:,} × 384 {precision}, one thread",
                         f"{fmt(x)} ×", verdict(x <= 1.1)])
        if expression == 3:
            rows.append([f"a where passing 1% makes the scan faster, {docs:,} × 384 {precision}",
                         f"{fmt(x)} ×", verdict(x < 1.0)])
    return rows


def where_section(benchmarks):
    rows = where_rows(benchmarks)
    if not rows:
        return []
    out = ["## Scans with a where expression", "",
           "`quantized_index_bench --benchmark_filter=BM_SearchWhere`: top-10 searches of one "
           "thread over documents whose metadata holds \"rank\" (0–99), \"group\" (50 values) and "
           "\"year\" (40 values), each against the same search without `where` in the same run "
           "(thread CPU time, the best of the repetitions).", ""]
    out.append(table(["index", "where", "ms", "× unfiltered"],
                     [[f"{docs:,} × 384 {precision}", WHERE_EXPRESSIONS[expression], fmt(ms),
                       fmt(x)] for precision, expression, docs, x, ms in rows if expression]))
    return out


def keyword_sizes(results):
    return sorted(int(k[len("keyword.d"):]) for k in results
                  if re.fullmatch(r"keyword\.d\d+", k))


def keyword_goals(results):
    rows = []
    for docs in keyword_sizes(results):
        r = key_values(results[f"keyword.d{docs}"])
        p50, scan = float(r["p50_us"]), float(r["scan_p50_us"])
        if docs == 100_000:
            rows.append(["keyword top-10 p50 ≤ the one-thread int8 scan, 100,000 docs",
                         f"{p50:.0f} µs against {scan:.0f} µs ({fmt(p50 / scan)} ×)",
                         verdict(p50 <= scan)])
        if docs == 1_000_000:
            rows.append(["keyword top-10 p50 ≤ 10 ms, 1,000,000 docs", f"{p50 / 1e3:.2f} ms",
                         verdict(p50 <= 10_000)])
    for key in sorted(k for k in results if re.fullmatch(r"search\.d\d+\.mode_hybrid\.cached\.c1", k)):
        docs = re.match(r"search\.d(\d+)", key).group(1)
        hybrid = median_load(results, key)
        dense = median_load(results, f"search.d{docs}.rerank_no.cached.c1")
        if hybrid and dense:
            x = ratio(hybrid["p50"], dense["p50"])
            rows.append([f"hybrid \"search\" ≤ 1.3 × dense, {int(docs):,} docs (p50, cached, one "
                         "client, no rerank)", f"{fmt(x)} ×", verdict(x <= 1.3)])
    for key in sorted(k for k in results if re.fullmatch(r"service\.start\.d\d+", k)):
        docs = int(key[len("service.start.d"):])
        seconds = float(key_values(results[key])["seconds"])
        ready = key_values(results.get(f"keyword.ready.d{docs}", "")).get("seconds")
        rows.append([f"start-up with a {docs:,}-document namespace < 1 s (until \"health\")",
                     f"{seconds:.3f} s" + (f"; its keyword index answers {float(ready):.1f} s later"
                                           if ready else ""), verdict(seconds < 1.0)])
    return rows


def keyword_section(results):
    sizes = keyword_sizes(results)
    if not sizes:
        return []
    out = ["## Keyword index", "",
           "`keyword_search`: the built-in TriviaQA pairs as \"Q: … A: …\" documents, repeated with "
           "new ids up to each size, in the keyword index as the service keeps it (ids, slots, the "
           "BM25 index with its typo map); top-10 searches for the questions of random pairs, "
           "beside a one-thread int8 scan of as many random 384-component vectors, in the same "
           "run. Times are wall-clock per call.", ""]
    rows = []
    for docs in sizes:
        r = key_values(results[f"keyword.d{docs}"])
        rows.append([f"{docs:,}", fmt(float(r["build_docs_per_s"])), fmt(float(r["bytes_per_doc"])),
                     fmt(float(r["p50_us"])), fmt(float(r["p90_us"])), fmt(float(r["scan_p50_us"])),
                     fmt(float(r["ratio"]))])
    out.append(table(["documents", "indexed docs/s", "memory bytes/doc", "p50 µs", "p90 µs",
                      "int8 scan p50 µs (1 thread)", "keyword ÷ scan"], rows))
    return out


def goals_section(scan, small_scan, results, open_benchmarks, filtered_slower):
    rows = []
    for size in [(1_000_000, 384), (4_000_000, 384)]:
        for threads in scan.threads:
            r = scan.get(size, "int8", threads)
            if not r:
                continue
            stream, _ = scan.stream_ms(size, threads, r["bytes"])
            x = ratio(r["ms"], stream)
            what = "one thread" if threads == 1 else f"shared scan vs {threads}-thread read"
            rows.append([f"int8 scan ≤ 1.1 × streaming, {size_name(size)}, {what}", f"{fmt(x)} ×",
                         verdict(None if x is None else x <= 1.1)])
    size = (100_000, 384)
    flat = scan.ms(size, "faiss_flat_ip")
    for threads in scan.threads:
        ours = scan.ms(size, "int8", threads)
        x = ratio(flat, ours)
        label = "one thread" if threads == 1 else "shared scan"
        rows.append([f"int8 ≥ 20 × faster than FAISS IndexFlatIP, {size_name(size)}, {label}",
                     f"{fmt(x)} ×", verdict(None if x is None else x >= 20)])
    for clients in (1, 8):
        health = median_load(results, f"health.c{clients}")
        ceiling = median_load(results, f"ceiling.health.c{clients}")
        x = ratio(health["rps"], ceiling["rps"]) if health and ceiling else None
        rows.append([f"\"health\" ≥ 0.85 × the trivial responder, {clients} client"
                     + ("s" if clients > 1 else ""), f"{fmt(x)} ×",
                     verdict(None if x is None else x >= 0.85)])
    cpu = [float(key_values(v)["us_per_call"]) for k, v in results.items()
           if k.startswith("search.d2000.cpu.")]
    if cpu:
        x = statistics.median(cpu)
        rows.append(["cached \"search\" at 2,000 docs: service CPU ≤ 80 µs per call "
                     "(one client, no rerank)", f"{x:.1f} µs", verdict(x <= 80)])
    for docs, size_scan in ((20_000, small_scan), (100_000, scan)):
        cached = median_load(results, f"search.d{docs}.rerank_no.cached.c1")
        runs = [size_scan.ms((docs, 384), "int8", t) for t in size_scan.threads]
        runs = [r for r in runs if r is not None]
        if cached and runs:
            scan_ms = min(runs)
            x = cached["p50"] / 1e3 / scan_ms
            rows.append([f"cached \"search\" at {docs:,} docs: p50 ≤ 1.3 × the index scan alone "
                         "(one client, no rerank)",
                         f"{fmt(x)} × ({fmt(cached['p50'] / 1e3)} ms; the scan {fmt(scan_ms)} ms)",
                         verdict(x <= 1.3)])
    cached = median_load(results, "search.d100000.rerank_no.cached.c1")
    if cached:
        scan_ms = scan.ms(size, "int8", max(scan.threads))
        share = cached["p50"] / 1e3
        beyond = None if scan_ms is None else share - scan_ms
        rows.append(["service's own share of a cached \"search\" at 100,000 docs < 1 ms "
                     "(p50, one client, no rerank)",
                     f"{share:.3f} ms in all; {fmt(beyond)} ms beyond the index scan "
                     f"({fmt(scan_ms)} ms)",
                     verdict(share < 1.0) + (f"; beyond the scan: {verdict(beyond < 1.0)}"
                                             if beyond is not None else "")])
    rows += keyword_goals(results)
    for b in open_benchmarks:
        m = re.match(r"BM_OpenNamespace/(\d+)/(\d+)", b["name"])
        if m and m.group(1) == "100000":
            seconds = b["real_time"] / 1e3
            rows.append([f"a 100,000-document namespace (quality {m.group(2)}) opens in < 1 s",
                         f"{seconds:.3f} s", verdict(seconds < 1.0)])
    if scan.rows:
        total = sum(1 for size in scan.sizes for m in ("int8", "binary16") for t in scan.threads
                    for f in ("1%", "50%") if scan.ms(size, m, t, f) is not None)
        worst = max(filtered_slower, default=None,
                    key=lambda x: scan.ms(*x) / scan.ms(*x[:3]))
        measured = f"{len(filtered_slower)} of {total} filtered scans slower (by > {FILTER_NOISE} ×)"
        if worst:
            measured += (f"; worst {fmt(scan.ms(*worst) / scan.ms(*worst[:3]))} × "
                         f"({size_name(worst[0])}, {worst[1]}, {worst[2]} thread(s), {worst[3]} pass)")
        rows.append(["a filter never makes a scan slower than the unfiltered scan of the same index",
                     measured, verdict(not filtered_slower)])
    return rows


def chart(scan, path, data_dir):
    if shutil.which("gnuplot") is None or not scan.rows:
        return False
    series = [("int8", 1, "int8, one thread"), ("binary16", 1, "binary16, one thread")]
    series += [(m, t, f"{m}, shared scan") for m in ("int8", "binary16") for t in scan.threads
               if t > 1]
    series += [("faiss_flat_ip", 1, "FAISS IndexFlatIP"), ("faiss_sq8", 1, "FAISS SQ 8-bit"),
               ("faiss_sq_fp16", 1, "FAISS SQ fp16")]
    plots = []
    os.makedirs(data_dir, exist_ok=True)
    for i, (method, threads, title) in enumerate(series):
        points = sorted((r["count"], r["ms"]) for r in scan.rows
                        if r["dims"] == 384 and r["method"] == method
                        and r["threads"] == threads and r["filter"] == "none")
        if not points:
            continue
        data = os.path.join(data_dir, f"series{i}.dat")
        with open(data, "w") as f:
            f.writelines(f"{c} {ms}\n" for c, ms in points)
        plots.append(f"'{data}' using 1:2 with linespoints lw 2 title '{title}'")
    # Streaming reads: one line per thread count and byte width (int8 and binary16 codes).
    for threads in scan.threads:
        for width, name in [(1, "int8"), (2, "binary16")]:
            points = sorted((r["count"], r["ms"]) for r in scan.rows
                            if r["dims"] == 384 and r["method"] == "stream"
                            and r["threads"] == threads and r["bytes"] == r["count"] * 384 * width)
            if not points:
                continue
            data = os.path.join(data_dir, f"stream{threads}_{width}.dat")
            with open(data, "w") as f:
                f.writelines(f"{c} {ms}\n" for c, ms in points)
            colour = "#000000" if threads == 1 else "#909090"
            plots.append(f"'{data}' using 1:2 with lines dt {1 + width} lw 2 lc rgb '{colour}' "
                         f"title 'streaming read of the "
                         f"{name} bytes, {threads} thread{'s' if threads > 1 else ''}'")
    script = "\n".join([
        "set terminal pngcairo size 1100,750 font ',10'",
        f"set output '{path}'",
        "set logscale xy",
        "set format x '10^{%L}'",
        "set xlabel 'vectors (384 dimensions)'",
        "set ylabel 'ms per query (median)'",
        "set title 'Top-10 scan, time per query'",
        "set key top left",
        "set grid",
        "plot " + ", \\\n  ".join(plots),
    ])
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--command", required=True)
    ap.add_argument("--seconds", type=int, default=0)
    ap.add_argument("--build-seconds", type=int, default=0)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--chart", required=True)
    a = ap.parse_args()

    scan = Scan(read_scan(os.path.join(a.results, "index_scan.csv")))
    small_scan = Scan(read_scan(os.path.join(a.results, "index_scan_small.csv")))
    results = read_results(os.path.join(a.results, "results.tsv"))
    info = machine()
    have_chart = chart(scan, a.chart, os.path.join(a.results, "chart"))

    bw1, bw2 = scan.bandwidth(1), scan.bandwidth(max(scan.threads))
    lines = [
        "# Performance", "",
        "Written by `scripts/bench.sh`; do not edit by hand. Every comparison is a ratio of "
        "figures measured in the same run: the machine is shared, and absolute times drift by "
        "up to a third from one hour to the next.", "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Command: `{a.command}` (benchmarks took {a.seconds // 60} min {a.seconds % 60} s, "
        f"after {a.build_seconds // 60} min {a.build_seconds % 60} s of building)",
        f"- Machine: {info['cores']} logical cores, {info['model']}, "
        + (f"{info['memory_gib']:.0f} GiB memory" if info["memory_gib"] else ""),
        f"- Processor flags that matter: {' '.join(info['flags']) or 'none of ' + ' '.join(WATCHED_FLAGS)}",
        f"- Memory bandwidth (streaming read of the largest buffer): {fmt(bw1)} GB/s with one "
        f"thread, {fmt(bw2)} GB/s with {max(scan.threads)}" if bw1 else "- Memory bandwidth: –",
        "",
        "## Goals", "",
    ]
    filtered_slower = [
        (size, m, t, f) for size in scan.sizes for m in ("int8", "binary16") for t in scan.threads
        for f in ("1%", "50%")
        if scan.ms(size, m, t, f) is not None and scan.ms(size, m, t) is not None
        and scan.ms(size, m, t, f) > scan.ms(size, m, t) * FILTER_NOISE]
    open_benchmarks = read_benchmark(os.path.join(a.results, "open_namespace.json"))
    where_benchmarks = read_benchmark(os.path.join(a.results, "search_where.json"))
    lines += [table(["goal", "measured", "verdict"],
                    goals_section(scan, small_scan, results, open_benchmarks, filtered_slower)
                    + where_goals(where_benchmarks)), ""]
    if scan.rows:
        lines += [("Filtering never made a scan slower than the unfiltered scan of the same index."
                   if not filtered_slower else
                   f"Filtering made {len(filtered_slower)} scans slower than the unfiltered scan "
                   "of the same index (see \"Filtered scans\")."), ""]
    if have_chart:
        lines += [f"![Time per query against the number of vectors]({os.path.basename(a.chart)})",
                  ""]
    faiss_version = key_values(results.get("faiss.package", "")).get("version")
    if faiss_version == "none":
        faiss_version = None
    lines += scan_section(scan, faiss_version) + [""] + filter_section(scan) + [""]
    lines += where_section(where_benchmarks) + [""] + keyword_section(results) + [""]
    lines += service_section(results) + [""] + other_section(results, a.results, scan) + [""]
    with open(a.markdown, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
