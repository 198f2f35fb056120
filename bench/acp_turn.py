#!/usr/bin/env python3
"""The ACP prompt turn's numbers, over `zelvo acp` against an instant OpenAI-compatible service
on loopback:
- the time from sending session/prompt to the first session/update of the turn, and to the
  first agent_message_chunk, beside the service's own time to its first byte;
- loading a stored session of N messages with its conversation replayed;
- the resident memory of the agent per open session.

    bench/acp_turn.py <zelvo program> [--rounds N] [--messages N] [--sessions N]

Each run uses a fresh ZELVO_PATH_ROOT in a temporary directory.
"""

import argparse
import http.server
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from acp_server import rss_mib, summary


class InstantService(http.server.BaseHTTPRequestHandler):
    """Answers every chat request at once with a short streamed reply."""

    protocol_version = "HTTP/1.1"
    first_byte_ms = []
    # perf_counter() when each chat request's handling began.
    request_started = []

    def setup(self):
        super().setup()
        # Headers and body go out as separate writes: without this, Nagle's algorithm holds the
        # body until the client's delayed acknowledgement, which the agent would be charged for.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        self.reply("application/json", json.dumps({"object": "list", "data": [{"id": "gpt-4o-mini", "object": "model", "created": 0, "owned_by": "bench"}]}))

    def do_POST(self):
        start = time.perf_counter()
        InstantService.request_started.append(start)
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        chunk = lambda delta, finish=None: "data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "gpt-4o-mini", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"
        body = chunk({"role": "assistant", "content": "Hello"}) + chunk({"content": " there."}) + chunk({}, "stop") + "data: [DONE]\n\n"
        self.reply("text/event-stream", body)
        InstantService.first_byte_ms.append((time.perf_counter() - start) * 1000)

    def reply(self, content_type, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Agent:
    """`zelvo acp` spoken to line by line."""

    def __init__(self, program, env):
        self.process = subprocess.Popen([program, "acp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 0

    def send(self, method, params):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()
        return self.next_id

    def read(self):
        return json.loads(self.process.stdout.readline())

    def call(self, method, params, on_message=None):
        request_id = self.send(method, params)
        while True:
            message = self.read()
            if message.get("id") == request_id and "method" not in message:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]
            if "method" in message and "id" in message:
                # A question of the agent: nothing here asks for tools, so any question is refused.
                self.process.stdin.write((json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "Method not found"}}) + "\n").encode())
                self.process.stdin.flush()
            elif on_message:
                on_message(message)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def prompt_latencies(agent, cwd, rounds):
    session = agent.call("session/new", {"cwd": cwd, "mcpServers": []})["sessionId"]
    first_update, first_chunk, to_request, after_answer = [], [], [], []
    for i in range(rounds + 3):
        marks = {}
        asked = len(InstantService.request_started)
        start = time.perf_counter()

        def seen(message):
            if message.get("method") != "session/update":
                return
            now = (time.perf_counter() - start) * 1000
            marks.setdefault("update", now)
            if message["params"]["update"].get("sessionUpdate") == "agent_message_chunk":
                marks.setdefault("chunk", now)

        agent.call("session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": f"hello {i}"}]}, seen)
        if i >= 3:
            first_update.append(marks["update"])
            first_chunk.append(marks["chunk"])
            requested = (InstantService.request_started[asked] - start) * 1000
            to_request.append(requested)
            after_answer.append(marks["chunk"] - requested - InstantService.first_byte_ms[asked])
    return session, first_update, first_chunk, to_request, after_answer


def stored_session(root, messages):
    """A session of `messages` alternating user and assistant texts, written into the store."""
    database = os.path.join(root, "data", "sessions", "sessions.db")
    db = sqlite3.connect(database)
    columns = [row[1] for row in db.execute("PRAGMA table_info(messages)")]
    session_id = db.execute("SELECT id FROM sessions ORDER BY created_at LIMIT 1").fetchone()[0]
    rows = []
    for i in range(messages):
        role = "user" if i % 2 == 0 else "assistant"
        content = json.dumps([{"type": "text", "text": f"message {i}: " + "lorem ipsum dolor sit amet " * 8}])
        row = {"message_id": f"msg_bench_{i}", "session_id": session_id, "role": role, "content_json": content,
               "created_timestamp": 1700000000 + i, "metadata_json": json.dumps({"userVisible": True, "agentVisible": True})}
        rows.append(row)
    present = [c for c in rows[0] if c in columns]
    db.executemany(f"INSERT INTO messages ({', '.join(present)}) VALUES ({', '.join('?' for _ in present)})",
                   [[r[c] for c in present] for r in rows])
    db.commit()
    db.close()
    return session_id


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--sessions", type=int, default=20)
    args = parser.parse_args()

    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), InstantService)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as root:
        cwd = os.path.join(root, "work")
        os.makedirs(cwd)
        os.makedirs(os.path.join(root, "config"))
        with open(os.path.join(root, "config", "config.yaml"), "w") as config:
            config.write("extensions: {}\n")
        env = dict(os.environ, ZELVO_PATH_ROOT=root, HOME=root, ZELVO_DISABLE_KEYRING="1", ZELVO_PROVIDER="openai",
                   ZELVO_MODEL="gpt-4o-mini", ZELVO_DISABLE_SESSION_NAMING="true", OPENAI_API_KEY="bench-key",
                   OPENAI_HOST=f"http://127.0.0.1:{service.server_address[1]}")

        agent = Agent(args.program, env)
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        session, first_update, first_chunk, to_request, after_answer = prompt_latencies(agent, cwd, args.rounds)
        print(f"session/prompt to first session/update: {summary(first_update)}")
        print(f"session/prompt to first agent_message_chunk: {summary(first_chunk)}")
        print(f"  of which session/prompt to the service's request: {summary(to_request)}")
        print(f"  and the service's answer to the chunk: {summary(after_answer)}")
        print(f"service's own time per answer: {summary(InstantService.first_byte_ms[-args.rounds:])}")

        agent.close()

        # Idle memory per open session: a fresh agent with one session, then with more.
        agent = Agent(args.program, env)
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        agent.call("session/new", {"cwd": cwd, "mcpServers": []})
        time.sleep(0.5)
        before = rss_mib(agent.process.pid)
        for _ in range(args.sessions):
            agent.call("session/new", {"cwd": cwd, "mcpServers": []})
        time.sleep(0.5)
        after = rss_mib(agent.process.pid)
        print(f"resident memory: {before:.1f} MiB with one session, {after:.1f} MiB with {args.sessions + 1}: "
              f"{(after - before) / args.sessions * 1024:.0f} KiB per open session")
        agent.close()

        stored = stored_session(root, args.messages)
        agent = Agent(args.program, env)
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        replayed = [0]

        def count(message):
            if message.get("method") == "session/update" and message["params"]["update"].get("sessionUpdate", "").endswith("message_chunk"):
                replayed[0] += 1

        start = time.perf_counter()
        agent.call("session/load", {"sessionId": stored, "cwd": cwd, "mcpServers": []}, count)
        elapsed = (time.perf_counter() - start) * 1000
        print(f"session/load of {args.messages + 2 * (args.rounds + 3)} messages with replay: {elapsed:.1f} ms "
              f"({replayed[0]} chunks replayed before the answer), {rss_mib(agent.process.pid):.1f} MiB resident after")
        agent.close()
    service.shutdown()


if __name__ == "__main__":
    sys.exit(main())
