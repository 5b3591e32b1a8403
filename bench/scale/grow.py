#!/usr/bin/env python3
"""Grows a namespace store filled by drive.py ("v-NNNNNNN" ids from v-0000000) to DOCS documents
by copying its rows under the next ids: the same byte strings in the same tables, as the service
would have written them through "vectors.add". Start-up and search figures need only the stored
data, and filling a million vectors through the service takes many minutes on a busy machine.

  grow.py STORE DOCS      (STORE: .../data/NAMESPACE/qN/rag.tstore, with the service stopped)
"""

import sqlite3
import sys


def main():
    path, docs = sys.argv[1], int(sys.argv[2])
    db = sqlite3.connect(path)
    have, first, last = db.execute("SELECT count(*), min(k), max(k) FROM docs").fetchone()
    if have == 0 or first != "v-0000000" or last != f"v-{have - 1:07d}":
        sys.exit(f"{path}: expected ids v-0000000 to v-{have - 1:07d}, found {first} to {last}")
    numbers = ("WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2) ")
    with db:
        for table in ("docs", "vectors", "meta"):
            db.execute(numbers + f'INSERT INTO "{table}"(k, v) SELECT printf(\'v-%07d\', i), t.v '
                       f'FROM n JOIN "{table}" t ON t.k = printf(\'v-%07d\', i % ?3)',
                       (have, docs, have))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    print(f"{path}: {have} -> {db.execute('SELECT count(*) FROM docs').fetchone()[0]} documents")


if __name__ == "__main__":
    main()
