#!/usr/bin/env python3
"""Push and clone of a repository of about 10,000 objects through the remote helper and moto's S3, each beside git
against a bare repository on local disk; then the S3 requests per object, counted through the recording S3 server.

usage: bench/git_transport.py PROGRAM [--objects N] [--runs R]
PROGRAM is a release build of skarnolith. Everything runs on 127.0.0.1 and is stopped at the end.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(argv, env=None, first_line=True):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         text=True)
    line = p.stdout.readline() if first_line else ""
    return p, line.strip()


def wait_http(url, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        try:
            urllib.request.urlopen(url, timeout=1)
            return
        except Exception as e:  # noqa: BLE001 - any answer (even an error status) means it listens
            if hasattr(e, "code"):
                return
            time.sleep(0.1)
    raise RuntimeError("server did not start: " + url)


def make_repo(path, objects, env):
    """A history of commits that each change a few files of a wide tree, written with fast-import."""
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True, env=env)
    files, per_commit = 3000, 15
    lines = []
    mark = 0
    count = 0
    commit = 0
    def blob(text):
        nonlocal mark
        mark += 1
        data = text.encode()
        lines.append(b"blob\nmark :%d\ndata %d\n%s\n" % (mark, len(data), data))
        return mark
    changed = list(range(files))
    while count < objects:
        commit += 1
        marks = [(f, blob("file %d version %d\n%s" % (f, commit, "x" * (f % 200)))) for f in changed]
        msg = b"commit %d" % commit
        body = b"commit refs/heads/main\ncommitter Bench <b@example.com> %d +0000\ndata %d\n%s\n" % (
            1700000000 + commit, len(msg), msg)
        body += b"".join(b"M 100644 :%d dir%02d/file%04d.txt\n" % (m, f % 60, f) for f, m in marks)
        lines.append(body)
        dirs = len({f % 60 for f in changed})
        count += len(changed) + dirs + 2
        changed = [(commit * 37 + i * 101) % files for i in range(per_commit)]
    subprocess.run(["git", "-C", path, "fast-import", "--quiet"], input=b"".join(lines), check=True, env=env)
    subprocess.run(["git", "-C", path, "gc", "-q"], check=True, env=env)
    total = subprocess.run(["git", "-C", path, "rev-list", "--objects", "--all"], capture_output=True, text=True,
                           env=env).stdout.count("\n")
    return total


def timed(argv, env, cwd=None):
    t = time.perf_counter()
    r = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(" ".join(argv) + ": " + r.stderr)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--objects", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    tmp = tempfile.mkdtemp(prefix="gitbench")
    procs = []
    try:
        base_env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "GIT_", "SKARNOLITH_"))}
        base_env.update({"HOME": tmp, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
                         "AWS_CONFIG_FILE": "/nonexistent", "AWS_SHARED_CREDENTIALS_FILE": "/nonexistent"})
        src = os.path.join(tmp, "src")
        total = make_repo(src, args.objects, base_env)
        print(f"repository: {total} objects")

        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(tmp, "id")], check=True)
        blob = base64.b64decode(open(os.path.join(tmp, "id.pub")).read().split()[1])
        users = os.path.join(tmp, "users.json")
        json.dump({base64.b64encode(blob[-32:]).decode(): "valdra-user-007"}, open(users, "w"))
        repos = [f"valdra/valdra-user-007/r{i}" for i in range(args.runs + 1)]

        def controller(s3_url):
            ctl, port = start([sys.executable, os.path.join(FIXTURES, "git_controller.py"), "--tls",
                               os.path.join(tmp, "tls"), "--users", users, "--bucket", "bench"] +
                              sum((["--repo", r] for r in repos), []))
            procs.append(ctl)
            env = dict(base_env)
            env.update({"SKARNOLITH_GIT_ENDPOINT": f"https://127.0.0.1:{port}/git/api",
                        "SKARNOLITH_GIT_KEY": os.path.join(tmp, "id"), "SSL_CERT_FILE": os.path.join(tmp, "tls", "cert.pem"),
                        "AWS_ENDPOINT_URL_S3": s3_url, "SKARNOLITH_GIT_BIN": os.path.join(tmp, "bin"),
                        "PATH": os.path.join(tmp, "bin") + ":" + os.environ["PATH"]})
            return env

        # Timed runs against moto_server itself (it serves requests in parallel).
        port = free_port()
        moto, _ = start(["moto_server", "-H", "127.0.0.1", "-p", str(port)], first_line=False)
        procs.append(moto)
        wait_http(f"http://127.0.0.1:{port}")
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/bench", method="PUT"))
        env = controller(f"http://127.0.0.1:{port}")
        subprocess.run([program, "git", "install"], env=env, check=True, capture_output=True)
        results = {"push": ([], []), "clone": ([], [])}
        for i in range(args.runs):
            bare = os.path.join(tmp, f"local{i}.git")
            subprocess.run(["git", "init", "-q", "--bare", bare], check=True, env=env)
            results["push"][0].append(timed(["git", "-C", src, "push", "-q", bare, "main"], env))
            results["push"][1].append(timed(["git", "-C", src, "push", "-q", "skarnolith://" + repos[i], "main"], env))
            results["clone"][0].append(timed(["git", "clone", "-q", "--no-local", bare, os.path.join(tmp, f"lc{i}")], env))
            results["clone"][1].append(timed(["git", "clone", "-q", "skarnolith://" + repos[i], os.path.join(tmp, f"sc{i}")], env))
        for what, (local, s3) in results.items():
            l, s = min(local), min(s3)
            print(f"{what}: local {l:.2f} s, helper+moto {s:.2f} s, ratio {s / l:.2f} (best of {args.runs})")
        for p in procs:
            p.kill()
        procs.clear()

        # One counted run through the recording S3 server.
        rec, line = start([sys.executable, os.path.join(FIXTURES, "s3_server.py"), "--bucket", "bench"])
        procs.append(rec)
        url = f"http://127.0.0.1:{line.split()[0]}"
        env = controller(url)
        def count():
            reqs = json.load(urllib.request.urlopen(url + "/__fixture/requests"))
            urllib.request.urlopen(urllib.request.Request(url + "/__fixture/reset", method="POST"))
            by = {}
            for r in reqs:
                by[r[0]] = by.get(r[0], 0) + 1
            return len(reqs), by
        count()
        timed(["git", "-C", src, "push", "-q", "skarnolith://" + repos[-1], "main"], env)
        n, by = count()
        print(f"push: {n} S3 requests, {n / total:.3f} per object {by}")
        timed(["git", "clone", "-q", "skarnolith://" + repos[-1], os.path.join(tmp, "counted")], env)
        n, by = count()
        print(f"clone: {n} S3 requests, {n / total:.3f} per object {by}")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
