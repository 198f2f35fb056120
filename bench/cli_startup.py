#!/usr/bin/env python3
"""Whole-process timings of the built zelvo program: each case runs the program many times and
prints the median wall time and the peak resident memory of the runs.

  python3 bench/cli_startup.py [--bin build/bench/bin/zelvo] [--runs 50]

Cases: --version and --help; `session list` and a resumed `run` with 10,000 stored sessions of
ten messages each; the time to the first printed token of `run` against a model service on
loopback that answers at once; under a pseudo-terminal, the time from launch to the first prompt
of `session --resume --history` on a session of 1,000 messages (all of them printed), and the echo time of keystrokes at the
prompt of a resumed session of 10,000 messages (median and 99th percentile).
"""

import argparse
import http.server
import json
import os
import pty
import select
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SESSIONS = 10_000
# The editor draws its prompt on a cleared line.
PROMPT = b"\x1b[J> "
MESSAGES_PER_SESSION = 10


class InstantModel(http.server.BaseHTTPRequestHandler):
    """Answers every chat-completions request with a short streamed reply."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (the handler's name is fixed)
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        meta = {"id": "bench", "object": "chat.completion.chunk", "created": 1700000000, "model": "bench"}
        chunks = [
            dict(meta, choices=[{"index": 0, "delta": {"role": "assistant"}, "finish_reason": None}]),
            dict(meta, choices=[{"index": 0, "delta": {"content": "ok"}, "finish_reason": None}]),
            dict(meta, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]),
            dict(meta, choices=[], usage={"prompt_tokens": 10, "completion_tokens": 1, "total_tokens": 11}),
        ]
        body = "".join(f"data: {json.dumps(c)}\n\n" for c in chunks) + "data: [DONE]\n\n"
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def peak_rss_kib(command, env):
    """The program's own peak resident memory. Measured through GNU time: a child forked from this
    interpreter would count the interpreter's pages as its own."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return int(report.read().split()[-1])


def run_once(command, env, until_output=False):
    """Wall seconds of one run: to its exit, or to the first byte it prints."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    first = None
    if until_output:
        # The banner is off (-q): the first byte on standard output is the reply.
        process.stdout.read(1)
        first = time.perf_counter() - start
    process.stdout.read()
    status = process.wait()
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{' '.join(command)} failed with status {status}")
    return first if until_output else elapsed


def measure(name, command, env, runs, until_output=False):
    run_once(command, env, until_output)  # warm the page cache
    times = [run_once(command, env, until_output) for _ in range(runs)]
    peak = max(peak_rss_kib(command, env) for _ in range(3))
    print(f"{name:<48} median {statistics.median(times) * 1000:8.2f} ms   peak RSS {peak / 1024:6.1f} MiB")


def seed_sessions(binary, env):
    """10,000 user sessions of ten messages each, written straight into the store's file."""
    subprocess.run([binary, "session", "list"], env=env, check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(env["ZELVO_PATH_ROOT"], "data", "sessions", "sessions.db"))
    sessions, messages = [], []
    for n in range(1, SESSIONS + 1):
        session_id = f"20260101_{n}"
        sessions.append((session_id, f"session {n}", env["ZELVO_PATH_ROOT"], "openai",
                         json.dumps({"model_name": "gpt-4o-mini"}),
                         f"2026-01-01 00:{n // 3600 % 60:02d}:{n % 60:02d}"))
        for m in range(MESSAGES_PER_SESSION):
            role = "user" if m % 2 == 0 else "assistant"
            content = json.dumps([{"type": "text", "text": f"message {m} of session {n} " + "x" * 200}])
            messages.append((f"msg_{n}_{m}", session_id, role, content, 1767225600 + m,
                             json.dumps({"userVisible": True, "agentVisible": True})))
    db.executemany("INSERT INTO sessions (id, name, working_dir, provider_name, model_config_json, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)", sessions)
    db.executemany("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, "
                   "metadata_json) VALUES (?, ?, ?, ?, ?, ?)", messages)
    db.commit()
    db.close()


def seed_long_session(env, session_id, count):
    """One session of `count` messages, alternating user and assistant."""
    db = sqlite3.connect(os.path.join(env["ZELVO_PATH_ROOT"], "data", "sessions", "sessions.db"))
    db.execute("INSERT INTO sessions (id, name, working_dir, provider_name, model_config_json, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?)", (session_id, "long", env["ZELVO_PATH_ROOT"], "openai",
                                             json.dumps({"model_name": "gpt-4o-mini"}), "2026-02-01 00:00:00"))
    rows = []
    for m in range(count):
        role = "user" if m % 2 == 0 else "assistant"
        text = f"message {m}: " + "some words of the conversation " * 4
        rows.append((f"msg_{session_id}_{m}", session_id, role, json.dumps([{"type": "text", "text": text}]),
                     1769904000 + m, json.dumps({"userVisible": True, "agentVisible": True})))
    db.executemany("INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, "
                   "metadata_json) VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


class Terminal:
    """The program on a pseudo-terminal of its own."""

    def __init__(self, command, env):
        self.start = time.perf_counter()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # In the sessions' own working directory, so that resuming asks nothing.
            os.chdir(env["ZELVO_PATH_ROOT"])
            os.execve(command[0], command, dict(env, TERM="xterm-256color"))
        self.seen = b""

    def read_until(self, marker, limit=60.0):
        deadline = time.perf_counter() + limit
        while marker not in self.seen:
            left = deadline - time.perf_counter()
            if left <= 0:
                raise SystemExit(f"no {marker!r} on the terminal; last output: {self.seen[-400:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536)
                except OSError:
                    raise SystemExit(f"the program ended before {marker!r}: {self.seen[-400:]!r}")
        return time.perf_counter() - self.start

    def close(self):
        # Ctrl+U empties the line, so that Ctrl+D ends the input.
        os.write(self.fd, b"\x15\x04")
        try:
            while os.read(self.fd, 65536):
                pass
        except OSError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def time_to_prompt(binary, env, session_id, runs):
    times = []
    for _ in range(runs + 1):
        terminal = Terminal([binary, "session", "--resume", "--history", "--session-id", session_id], env)
        times.append(terminal.read_until(PROMPT))
        terminal.close()
    return statistics.median(times[1:])


def keystroke_echo(binary, env, session_id, keys):
    terminal = Terminal([binary, "session", "--resume", "--session-id", session_id], env)
    terminal.read_until(PROMPT)
    delays = []
    for n in range(keys):
        ch = bytes([ord("a") + n % 26])
        terminal.seen = b""
        sent = time.perf_counter()
        os.write(terminal.fd, ch)
        terminal.start = sent
        delays.append(terminal.read_until(ch, 5.0))
        if n % 60 == 59:  # keep the line short: Ctrl+U empties it
            os.write(terminal.fd, b"\x15")
            time.sleep(0.01)
    terminal.close()
    delays.sort()
    return statistics.median(delays), delays[int(len(delays) * 0.99) - 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/bench/bin/zelvo")
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), InstantModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="zelvo-bench-")
    try:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": root,
            "ZELVO_PATH_ROOT": root,
            "ZELVO_DISABLE_KEYRING": "1",
            "ZELVO_DISABLE_SESSION_NAMING": "true",
            "ZELVO_PROVIDER": "openai",
            "ZELVO_MODEL": "gpt-4o-mini",
            "OPENAI_API_KEY": "bench-key",
            "OPENAI_HOST": f"http://127.0.0.1:{server.server_address[1]}",
        }
        measure("zelvo --version", [binary, "--version"], env, args.runs)
        measure("zelvo --help", [binary, "--help"], env, args.runs)
        measure("time to first token of zelvo run (no sessions)", [binary, "run", "-q", "-t", "hi"], env,
                args.runs, until_output=True)
        seed_sessions(binary, env)
        measure(f"zelvo session list ({SESSIONS} sessions)", [binary, "session", "list"], env, args.runs)
        resume = [binary, "run", "-q", "--resume", "--session-id", f"20260101_{SESSIONS // 2}", "-t", "hi"]
        measure(f"zelvo run --resume to its end ({SESSIONS} sessions)", resume, env, max(args.runs // 5, 5))
        measure(f"  time to first token of it", resume, env, max(args.runs // 5, 5), until_output=True)
        seed_long_session(env, "20260201_1", 1_000)
        seed_long_session(env, "20260201_2", 10_000)
        first_prompt = time_to_prompt(binary, env, "20260201_1", max(args.runs // 5, 5))
        print(f"{'launch to first prompt (1,000 messages)':<48} median {first_prompt * 1000:8.2f} ms")
        median, p99 = keystroke_echo(binary, env, "20260201_2", 500)
        print(f"{'keystroke echo (10,000 messages)':<48} median {median * 1000:8.2f} ms   p99 {p99 * 1000:6.2f} ms")
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
