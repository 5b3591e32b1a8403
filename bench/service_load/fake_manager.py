#!/usr/bin/env python3
"""A stand-in process manager for benchmarks: JSON-RPC over HTTP/1.1 on a Unix socket, one call
per connection. "healthy" answers every call at once ("logs.insert" with a new log id, anything
else with an empty result); "hang" accepts connections and never answers. Prints the number of
calls it answered when it gets SIGTERM.

  fake_manager.py --socket PATH [--mode healthy|hang]
"""

import argparse
import asyncio
import json
import os
import signal


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--mode", choices=["healthy", "hang"], default="healthy")
    args = ap.parse_args()

    answered = 0
    held = []

    async def serve(reader, writer):
        nonlocal answered
        if args.mode == "hang":
            held.append(writer)
            return
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.decode("latin-1").split("\r\n"):
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            request = json.loads(await reader.readexactly(length))
            answered += 1
            result = {"logid": answered} if request.get("method") == "logs.insert" else {}
            body = json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": result})
            writer.write((f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode())
            await writer.drain()
        except (asyncio.IncompleteReadError, ValueError, ConnectionError):
            pass
        writer.close()

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = await asyncio.start_unix_server(serve, path=args.socket)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    async with server:
        await done.wait()
    print(f"fake manager ({args.mode}): {answered} calls answered, {len(held)} connections held",
          flush=True)


if __name__ == "__main__":
    asyncio.run(main())
