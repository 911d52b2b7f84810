#!/usr/bin/env python3
"""The chat's start with a long session: `skarnolith resume <id>` of a 10,000-entry transcript in a pseudo-terminal.

Usage: bench/ui_resume_start.py PROGRAM [RUNS]

Writes the session under a throwaway HOME (dummy credentials; nothing is sent anywhere: the chat only draws and is
quit), then for each run measures the time from starting the program to the first frame on the terminal (the
composer's footer drawn), and the resident memory (VmRSS, and the peak VmHWM) a moment after that frame.
"""

import json
import os
import pty
import random
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time
import uuid

ENTRIES = 10000
FOOTER = b"enter send"
WORDS = ["the", "build", "fails", "because", "`<vector>`", "is", "missing", "run", "**make**", "again", "check",
         "src/main.cpp:42", "value", "return", "error", "tests", "pass"]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def session(sid, cwd):
    rng = random.Random(7)
    transcript, messages, history = [], [], []
    for i in range(ENTRIES):
        k = i % 5
        if k == 0:
            text = sentence(rng, 12)
            transcript.append({"kind": "User", "text": text, "streaming": False})
            messages.append({"role": "user", "content": [{"text": text}]})
            history.append(text)
        elif k == 1:
            text = ("## Result\n\n" + sentence(rng, 40) + "\n\n- " + sentence(rng, 8) + "\n- " + sentence(rng, 8) +
                    "\n\n```cpp\nint main() { return 0; }\n```\n")
            transcript.append({"kind": "Assistant", "text": text, "streaming": False})
            messages.append({"role": "assistant", "content": [{"text": text}]})
        elif k == 2:
            transcript.append({"kind": "Tool", "text": "→ exec_command make -j2", "streaming": False})
        elif k == 3:
            transcript.append({"kind": "Tool", "text": "← exec_command " + sentence(rng, 20), "streaming": False})
        else:
            transcript.append({"kind": "Status", "text": "─ Worked for 3s ─", "streaming": False})
    return {"version": 1, "session_id": sid, "updated_at_unix": int(time.time()), "cwd": cwd, "cwd_history": [],
            "bedrock_messages": messages, "transcript": transcript, "history": history, "usage": None,
            "context_budget": {"known_tokens": 0, "last_estimate": 0}, "collaboration_mode": "Default"}


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def one_run(program, env, work, sid):
    start = time.monotonic()
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(program, [program, "resume", sid], env)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    seen, first = b"", None
    deadline = start + 30
    try:
        while first is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                seen += os.read(master, 1 << 16)
                if FOOTER in seen:
                    first = time.monotonic() - start
        settle = time.monotonic() + 1.0
        while time.monotonic() < settle:
            if select.select([master], [], [], 0.1)[0]:
                os.read(master, 1 << 16)
        mem = memory_kib(pid)
        os.write(master, b"\x03")  # Ctrl-C quits the chat
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    if not os.read(master, 1 << 16):
                        break
                except OSError:
                    break
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                pid = 0
                break
    finally:
        if pid:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(master)
    return first, mem


def main():
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    home = tempfile.mkdtemp(prefix="skarnolith-bench-home-")
    work = tempfile.mkdtemp(prefix="skarnolith-bench-work-")
    try:
        os.makedirs(os.path.join(home, ".skarnolith", "sessions"))
        with open(os.path.join(home, ".skarnolith", "config.toml"), "w") as f:
            f.write('aws_access_key_id = "AKIDBENCH"\naws_secret_access_key = "bench"\naws_region = "us-east-1"\n')
        sid = str(uuid.uuid4())
        path = os.path.join(home, ".skarnolith", "sessions", sid + ".json")
        with open(path, "w") as f:
            json.dump(session(sid, work), f, ensure_ascii=False, indent=2)
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_") and not k.startswith("XDG_")}
        env.update(HOME=home, TERM="xterm-256color", AWS_ENDPOINT_URL_BEDROCK_RUNTIME="http://127.0.0.1:9")
        print(f"session: {ENTRIES} entries, {os.path.getsize(path)} bytes")
        firsts = []
        for i in range(runs):
            first, mem = one_run(program, env, work, sid)
            if first is None:
                sys.exit("the first frame never came")
            firsts.append(first)
            # The session is saved again on quit; start the next run from the same file.
            with open(path, "w") as f:
                json.dump(session(sid, work), f, ensure_ascii=False, indent=2)
            print(f"run {i + 1}: first frame {first * 1000:.0f} ms, VmRSS {mem.get('VmRSS', 0) / 1024:.1f} MiB, "
                  f"VmHWM {mem.get('VmHWM', 0) / 1024:.1f} MiB")
        firsts.sort()
        print(f"first frame: median {firsts[len(firsts) // 2] * 1000:.0f} ms, best {firsts[0] * 1000:.0f} ms")
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
