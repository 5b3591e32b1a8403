#!/usr/bin/env python3
"""Measures `zorv_embedder ingest` on a tree of about --mb megabytes of text generated from the
TriviaQA pairs, against the plain "index.add" path: the same chunks sent with the same batch size
straight to the socket. The embedding cache is cleared before each run so both embed everything.

usage: ingest_vs_add.py BIN_DIR TRIVIAQA_GZ [--mb 20] [--batch-docs 256]
The service must be running (zorv_embedder --start) in the current environment.
"""
import argparse, gzip, json, os, shutil, socket, subprocess, tempfile, time
import http.client


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=600)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def socket_path():
    parent = os.environ.get("ZORV_SOCKET_DIR") or os.environ["HOME"] + "/zorv/var/sockets"
    return parent + "/zorv_embedder/rpc.sock"


def rpc(conn, method, params=None):
    body = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params is not None:
        body["params"] = params
    conn.request("POST", "/rpc", json.dumps(body), {"content-type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


def make_tree(root, data, megabytes):
    """Files of about 64 KiB, 50 to a folder, each pair a paragraph."""
    limit = megabytes * 1024 * 1024
    pairs = [p for p in gzip.open(data).read().decode("utf-8", "replace").split("\n") if "\0" in p]
    written, n, i = 0, 0, 0
    while written < limit:
        folder = os.path.join(root, f"part{n // 50:03}")
        os.makedirs(folder, exist_ok=True)
        text = []
        size = 0
        while size < 65536:
            q, a = pairs[i % len(pairs)].split("\0", 1)
            para = f"Question {i}: {q}\nAnswer: {a}\n\n"
            text.append(para)
            size += len(para.encode())
            i += 1
        with open(os.path.join(folder, f"file{n:05}.txt"), "w") as f:
            f.write("".join(text))
        written += size
        n += 1
    return written, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("data")
    ap.add_argument("--mb", type=float, default=20)
    ap.add_argument("--batch-docs", type=int, default=256)
    args = ap.parse_args()
    conn = UnixConnection(socket_path())
    work = tempfile.mkdtemp(prefix="zorv-ingest-bench-")
    try:
        tree = os.path.join(work, "tree")
        size, files = make_tree(tree, args.data, args.mb)
        mb = size / 1048576
        for ns in ("bench_ingest", "bench_add"):
            rpc(conn, "namespace.delete", {"name": ns})
        rpc(conn, "namespace.create", {"name": "bench_add", "quality": 1})

        rpc(conn, "cache.clear")
        t0 = time.monotonic()
        out = subprocess.run([os.path.join(args.bin_dir, "zorv_embedder"), "ingest", tree,
                              "--namespace", "bench_ingest", "--batch-docs", str(args.batch_docs)],
                             capture_output=True, text=True, check=True).stdout
        ingest_s = time.monotonic() - t0
        chunks = rpc(conn, "index.count", {"namespace": "bench_ingest"})["count"]

        # The same chunks, read back, sent with "index.add" in batches of the same size.
        docs = []
        for rel in sorted(os.path.relpath(os.path.join(d, f), tree)
                          for d, _, fs in os.walk(tree) for f in fs):
            k = 0
            while True:
                text = rpc(conn, "index.get", {"id": f"{rel}::{k}", "namespace": "bench_ingest"})["text"]
                if text is None:
                    break
                docs.append({"id": f"{rel}::{k}", "text": text,
                             "metadata": {"chunk": str(k), "path": rel}})
                k += 1
        rpc(conn, "cache.clear")
        t0 = time.monotonic()
        for i in range(0, len(docs), args.batch_docs):
            rpc(conn, "index.add", {"docs": docs[i:i + args.batch_docs], "namespace": "bench_add"})
        add_s = time.monotonic() - t0

        print(out.strip())
        print(f"tree: {files} files, {mb:.1f} MB, {chunks} chunks, batch {args.batch_docs} docs")
        print(f"zorv_embedder ingest: {ingest_s:.2f} s, {chunks / ingest_s:.0f} chunks/s, "
              f"{mb / ingest_s:.2f} MB/s")
        print(f"index.add ceiling:    {add_s:.2f} s, {len(docs) / add_s:.0f} chunks/s, "
              f"{mb / add_s:.2f} MB/s")
        print(f"ingest / ceiling: {add_s / ingest_s:.2f}")
        for ns in ("bench_ingest", "bench_add"):
            rpc(conn, "namespace.delete", {"name": ns})
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
