#!/usr/bin/env python3
"""The ACP server's numbers: the initialize round trip over standard input and output
(`zelvo acp`) and over the WebSocket of `zelvo serve`, the resident memory of an idle `serve`,
and `serve` with 100 clients connected at once.

    bench/acp_server.py <zelvo program> [--rounds N] [--clients N]

Each run uses a fresh ZELVO_PATH_ROOT in a temporary directory.
"""

import argparse
import base64
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SECRET = "bench-secret"
INITIALIZE = {"protocolVersion": 1, "clientCapabilities": {}}


def request_text(request_id):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "initialize", "params": INITIALIZE})


def summary(times_ms):
    times_ms = sorted(times_ms)
    p99 = times_ms[min(len(times_ms) - 1, int(len(times_ms) * 0.99))]
    return f"median {statistics.median(times_ms):.3f} ms, p99 {p99:.3f} ms ({len(times_ms)} rounds)"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def stdio_round_trips(program, env, rounds):
    agent = subprocess.Popen([program, "acp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    times = []
    for i in range(rounds + 5):
        start = time.perf_counter()
        agent.stdin.write((request_text(i) + "\n").encode())
        agent.stdin.flush()
        answer = json.loads(agent.stdout.readline())
        elapsed = (time.perf_counter() - start) * 1000
        assert answer["id"] == i, answer
        if i >= 5:
            times.append(elapsed)
    agent.stdin.close()
    agent.wait(timeout=10)
    return times


class WebSocket:
    """Just enough of a WebSocket client for text frames on loopback."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET /acp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nX-Secret-Key: {SECRET}\r\n\r\n"
            ).encode()
        )
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the server closed the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.decode(errors="replace"))

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the server closed the socket")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        payload = self._read(length)
        if first & 0x0F == 0x8:
            raise RuntimeError("the server closed the WebSocket")
        return payload.decode()

    def call(self, request_id):
        self.send(request_text(request_id))
        answer = json.loads(self.receive())
        assert answer["id"] == request_id, answer
        return answer

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_serve(program, env):
    port = free_port()
    env = dict(env, ZELVO_SERVER__SECRET_KEY=SECRET)
    server = subprocess.Popen([program, "serve", "--port", str(port)], env=env, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as answer:
                if answer.read() == b"ok":
                    return server, port
        except OSError:
            time.sleep(0.05)
    server.kill()
    raise RuntimeError("serve did not answer /health")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--clients", type=int, default=100)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ZELVO_PATH_ROOT=root)
        print("initialize over stdio:", summary(stdio_round_trips(args.program, env, args.rounds)))

        server, port = start_serve(args.program, env)
        try:
            time.sleep(1.0)
            print(f"idle serve resident memory: {rss_mib(server.pid):.1f} MiB")

            ws = WebSocket(port)
            times = []
            for i in range(args.rounds + 5):
                start = time.perf_counter()
                ws.call(i)
                if i >= 5:
                    times.append((time.perf_counter() - start) * 1000)
            ws.close()
            print("initialize over WebSocket:", summary(times))

            start = time.perf_counter()
            clients = [WebSocket(port) for _ in range(args.clients)]
            for i, client in enumerate(clients):
                client.call(i)
            elapsed = (time.perf_counter() - start) * 1000
            time.sleep(0.5)
            print(
                f"{args.clients} clients connected and initialized in {elapsed:.1f} ms; "
                f"resident memory {rss_mib(server.pid):.1f} MiB"
            )
            # Every client is still served.
            for i, client in enumerate(clients):
                client.call(1000 + i)
            for client in clients:
                client.close()
        finally:
            server.terminate()
            server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
