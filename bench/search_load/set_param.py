#!/usr/bin/env python3
"""Copies an rpc_load params file (one JSON object per line) with one member set in every line.

  set_param.py KEY JSON_VALUE < IN > OUT      e.g. set_param.py mode '"hybrid"'
"""
import json
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: set_param.py KEY JSON_VALUE < IN > OUT")
    key, value = sys.argv[1], json.loads(sys.argv[2])
    for line in sys.stdin:
        if line.strip():
            params = json.loads(line)
            params[key] = value
            sys.stdout.write(json.dumps(params) + "\n")


if __name__ == "__main__":
    main()
