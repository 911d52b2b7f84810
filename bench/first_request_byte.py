#!/usr/bin/env python3
"""Time from a command's start to the first byte of its first request, on a loopback listener.

Usage: first_request_byte.py SKARNOLITH [RUNS]
Measures `skarnolith run` against a Bedrock endpoint override beside `curl` of the same endpoint and prints the
medians and their ratio. The listener never answers: each command is ended once its first byte has arrived.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def first_byte(argv, env, listener):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        listener.settimeout(10)
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(10)
            if not conn.recv(1):
                raise RuntimeError(f"{argv[0]} closed the connection without sending")
            return time.perf_counter() - start
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    home = tempfile.mkdtemp(prefix="skarnolith-bench-")
    try:
        os.makedirs(os.path.join(home, ".skarnolith"), mode=0o700)
        with open(os.path.join(home, ".skarnolith", "config.toml"), "w") as f:
            f.write('aws_access_key_id = "AKIDEXAMPLE"\naws_secret_access_key = "bench-secret"\n'
                    'aws_region = "us-east-1"\n')
        os.chmod(os.path.join(home, ".skarnolith", "config.toml"), 0o600)
        work = os.path.join(home, "work")
        os.mkdir(work)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        url = "http://127.0.0.1:%d" % listener.getsockname()[1]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "AWS_ENDPOINT_URL_BEDROCK_RUNTIME": url, "AWS_CONFIG_FILE": os.path.join(home, "none"),
               "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none")}
        curl = shutil.which("curl")
        cases = [("skarnolith run", [binary, "run", "hello"])]
        if curl:
            cases.append(("curl", [curl, "-s", "-o", "/dev/null", "-X", "POST", "--data", "{}", url + "/model/x/converse-stream"]))
        medians = {}
        os.chdir(work)
        for name, argv in cases:
            for _ in range(3):
                first_byte(argv, env, listener)
            times = [first_byte(argv, env, listener) for _ in range(runs)]
            medians[name] = statistics.median(times)
            print(f"{name:16s} median {medians[name]*1000:7.2f} ms  min {min(times)*1000:7.2f} ms  ({runs} runs)")
        if "curl" in medians:
            print(f"ratio skarnolith run / curl: {medians['skarnolith run'] / medians['curl']:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
