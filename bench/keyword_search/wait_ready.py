#!/usr/bin/env python3
"""Asks a keyword search of a namespace until it answers, and prints how long that took.

A namespace too large to build its keyword index while the service starts builds it afterwards,
and answers keyword searches with an error until then.

  wait_ready.py --socket PATH --namespace NAME [--timeout 300]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from unix_rpc import Service  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()
    service = Service(args.socket)
    started = time.monotonic()
    while True:
        try:
            service.call("search", {"query": "capital", "namespace": args.namespace,
                                    "mode": "keyword", "rerank": False})
            break
        except RuntimeError as error:
            if "is being built" not in str(error):
                raise
            if time.monotonic() - started > args.timeout:
                sys.exit(f"wait_ready.py: not ready after {args.timeout} s: {error}")
            time.sleep(0.05)
    print(f"seconds={time.monotonic() - started:.3f}")


if __name__ == "__main__":
    main()
