"""JSON-RPC calls to the service over its Unix socket, for the benchmark scripts.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
    from unix_rpc import Service
    Service("/path/rpc.sock").call("health", {})
"""
import http.client
import json
import socket


class UnixConnection(http.client.HTTPConnection):
    """HTTP/1.1 over a Unix socket, kept alive between requests."""

    def __init__(self, path, timeout=600):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


class Service:
    """Calls methods on "/rpc"; an error answer raises RuntimeError."""

    def __init__(self, path):
        self.conn = UnixConnection(path)
        self.next_id = 1

    def call(self, method, params=None):
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            body["params"] = params
        self.next_id += 1
        self.conn.request("POST", "/rpc", json.dumps(body), {"content-type": "application/json"})
        answer = json.loads(self.conn.getresponse().read())
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]
