#!/usr/bin/env python3
"""Git over S3 beside git over file://, through the remote helper and moto's S3 on loopback:

1. push and clone of a repository of about 10,000 objects (best of R runs each);
2. fetch of one new commit on a history of 2,000 commits;
3. the same three operations with 20 ms added to every S3 request (a delaying proxy in front of moto), which shows
   whether any step is serial per object, per ref or per commit;
4. S3 requests per push, per clone and per fetch of one commit at two repository sizes, counted through the
   recording S3 server;
5. peak resident memory of the helper for a push and a clone of one 100 MB blob.

usage: bench/git_transport.py PROGRAM [--objects N] [--runs R] [--history C] [--blob-mb M] [--delay-ms D]
PROGRAM is a release build of skarnolith. Everything runs on 127.0.0.1 and is stopped at the end.
"""
import argparse
import base64
import http.client
import http.server
import random
import threading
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


def make_history(path, commits, env):
    """A history of small commits, one file changed in each."""
    subprocess.run(["git", "init", "-q", "-b", "main", path], check=True, env=env)
    lines = []
    for c in range(1, commits + 1):
        data = b"line %d\n" % c
        msg = b"commit %d" % c
        lines.append(b"commit refs/heads/main\ncommitter Bench <b@example.com> %d +0000\ndata %d\n%s\n"
                     b"M 100644 inline f%03d.txt\ndata %d\n%s\n" % (1700000000 + c, len(msg), msg, c % 200, len(data), data))
    subprocess.run(["git", "-C", path, "fast-import", "--quiet"], input=b"".join(lines), check=True, env=env)
    subprocess.run(["git", "-C", path, "gc", "-q"], check=True, env=env)
    subprocess.run(["git", "-C", path, "checkout", "-q", "main"], check=True, env=env)


def add_commit(path, n, env):
    with open(os.path.join(path, "new%d.txt" % n), "w") as f:
        f.write("new %d\n" % n)
    subprocess.run(["git", "-C", path, "add", "-A"], check=True, env=env)
    subprocess.run(["git", "-C", path, "-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                    "new %d" % n], check=True, env=env)


class DelayProxy:
    """Forwards every request to the S3 server after a fixed delay: a round trip of a distant service."""

    def __init__(self, target_port, delay):
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else None
                time.sleep(delay)
                conn = http.client.HTTPConnection("127.0.0.1", target_port, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "expect")}
                conn.request(self.command, self.path, body=body, headers=headers)
                r = conn.getresponse()
                data = r.read()
                self.send_response(r.status)
                for k, v in r.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                conn.close()

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def helper_with_rss(tmp, program, out_file):
    """A git-remote-skarnolith that records the helper's peak resident memory (KiB) in out_file."""
    bindir = os.path.join(tmp, "rssbin")
    os.makedirs(bindir, exist_ok=True)
    script = os.path.join(bindir, "git-remote-skarnolith")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/time -f %%M -o '%s' -a '%s' git remote-helper \"$@\"\n" % (out_file, program))
    os.chmod(script, 0o755)
    return bindir


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--objects", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--history", type=int, default=2000)
    ap.add_argument("--blob-mb", type=int, default=100)
    ap.add_argument("--delay-ms", type=int, default=20)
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
        controllers = [0]

        def controller(s3_url):
            # Each controller has a certificate of its own: a later one must not replace an earlier one's.
            controllers[0] += 1
            tls = os.path.join(tmp, "tls%d" % controllers[0])
            ctl, port = start([sys.executable, os.path.join(FIXTURES, "git_controller.py"), "--tls",
                               tls, "--users", users, "--bucket", "bench"] +
                              sum((["--repo", r] for r in repos), []))
            procs.append(ctl)
            env = dict(base_env)
            env.update({"SKARNOLITH_GIT_ENDPOINT": f"https://127.0.0.1:{port}/git/api",
                        "SKARNOLITH_GIT_KEY": os.path.join(tmp, "id"), "SSL_CERT_FILE": os.path.join(tls, "cert.pem"),
                        "AWS_ENDPOINT_URL_S3": s3_url, "SKARNOLITH_GIT_BIN": os.path.join(tmp, "bin"),
                        "PATH": os.path.join(tmp, "bin") + ":" + os.environ["PATH"]})
            return env

        def moto():
            port = free_port()
            p, _ = start(["moto_server", "-H", "127.0.0.1", "-p", str(port)], first_line=False)
            procs.append(p)
            wait_http(f"http://127.0.0.1:{port}")
            urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/bench", method="PUT"))
            return port

        hist = os.path.join(tmp, "hist")
        make_history(hist, args.history, base_env)
        counter = [0]

        def runs(label, env, tag):
            """push, clone and one-commit fetch, each beside file://; returns the ratios."""
            results = {"push": ([], []), "clone": ([], []), "fetch": ([], [])}
            for i in range(args.runs):
                counter[0] += 1
                k = counter[0]
                repo = f"valdra/valdra-user-007/{tag}{i}"
                url = "skarnolith://" + repo
                bare = os.path.join(tmp, f"{tag}local{i}.git")
                subprocess.run(["git", "init", "-q", "--bare", "-b", "main", bare], check=True, env=env)
                results["push"][0].append(timed(["git", "-C", src, "push", "-q", "file://" + bare, "main"], env))
                results["push"][1].append(timed(["git", "-C", src, "push", "-q", url, "main"], env))
                results["clone"][0].append(timed(["git", "clone", "-q", "file://" + bare, os.path.join(tmp, f"{tag}lc{i}")], env))
                results["clone"][1].append(timed(["git", "clone", "-q", url, os.path.join(tmp, f"{tag}sc{i}")], env))
                # One new commit on a long history, fetched into clones made before it.
                hbare = os.path.join(tmp, f"{tag}hist{i}.git")
                hurl = url + "h"
                subprocess.run(["git", "init", "-q", "--bare", "-b", "main", hbare], check=True, env=env)
                subprocess.run(["git", "-C", hist, "push", "-q", "file://" + hbare, "main"], check=True, env=env)
                subprocess.run(["git", "-C", hist, "push", "-q", hurl, "main"], check=True, env=env, capture_output=True)
                lh, sh = os.path.join(tmp, f"{tag}lh{i}"), os.path.join(tmp, f"{tag}sh{i}")
                subprocess.run(["git", "clone", "-q", "file://" + hbare, lh], check=True, env=env)
                subprocess.run(["git", "clone", "-q", hurl, sh], check=True, env=env, capture_output=True)
                add_commit(hist, k, env)
                subprocess.run(["git", "-C", hist, "push", "-q", "file://" + hbare, "main"], check=True, env=env)
                subprocess.run(["git", "-C", hist, "push", "-q", hurl, "main"], check=True, env=env, capture_output=True)
                results["fetch"][0].append(timed(["git", "-C", lh, "fetch", "-q"], env))
                results["fetch"][1].append(timed(["git", "-C", sh, "fetch", "-q"], env))
            for what, (local, s3) in results.items():
                l, s = min(local), min(s3)
                print(f"{label} {what}: file:// {l:.2f} s, helper+moto {s:.2f} s, ratio {s / l:.2f} (best of {args.runs})")
            sys.stdout.flush()

        repos = [f"valdra/valdra-user-007/{t}{i}{h}" for t in ("a", "d") for i in range(args.runs) for h in ("", "h")]
        repos += [f"valdra/valdra-user-007/c{i}" for i in range(4)]
        # Timed runs against moto_server itself (it serves requests in parallel).
        port = moto()
        env = controller(f"http://127.0.0.1:{port}")
        subprocess.run([program, "git", "install"], env=env, check=True, capture_output=True)
        runs("loopback", env, "a")

        # The same with every S3 request delayed.
        proxy = DelayProxy(port, args.delay_ms / 1000)
        denv = controller(f"http://127.0.0.1:{proxy.port}")
        runs(f"+{args.delay_ms} ms per request", denv, "d")
        proxy.stop()

        # Peak helper memory for one large blob.
        big = os.path.join(tmp, "big")
        subprocess.run(["git", "init", "-q", "-b", "main", big], check=True, env=env)
        with open(os.path.join(big, "blob.bin"), "wb") as f:
            rnd = random.Random(7)
            for _ in range(args.blob_mb):
                f.write(rnd.randbytes(1 << 20))
        subprocess.run(["git", "-C", big, "add", "blob.bin"], check=True, env=env)
        subprocess.run(["git", "-C", big, "-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                        "blob"], check=True, env=env)
        rss = os.path.join(tmp, "rss")
        menv = dict(env)
        menv["PATH"] = helper_with_rss(tmp, program, rss) + ":" + env["PATH"]
        timed(["git", "-C", big, "push", "-q", "skarnolith://valdra/valdra-user-007/c0", "main"], menv)
        push_kib = max(int(x) for x in open(rss).read().split())
        os.remove(rss)
        timed(["git", "clone", "-q", "skarnolith://valdra/valdra-user-007/c0", os.path.join(tmp, "bigclone")], menv)
        clone_kib = max(int(x) for x in open(rss).read().split())
        print(f"{args.blob_mb} MB blob: helper peak resident memory push {push_kib / 1024:.0f} MiB, "
              f"clone {clone_kib / 1024:.0f} MiB")
        for p in procs:
            p.kill()
        procs.clear()

        # Request counts through the recording S3 server, at two sizes.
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
        small = os.path.join(tmp, "small")
        small_total = make_repo(small, args.objects // 4, base_env)
        for n, (path, objects) in enumerate(((small, small_total), (src, total))):
            r = f"skarnolith://valdra/valdra-user-007/c{n + 1}"
            count()
            timed(["git", "-C", path, "push", "-q", r, "main"], env)
            c, by = count()
            print(f"{objects} objects: push {c} S3 requests {by}")
            timed(["git", "clone", "-q", r, os.path.join(tmp, f"counted{n}")], env)
            c, by = count()
            print(f"{objects} objects: clone {c} S3 requests {by}")
            # One new commit pushed from another clone, then fetched.
            other = os.path.join(tmp, f"counted{n}b")
            subprocess.run(["git", "clone", "-q", r, other], check=True, env=env, capture_output=True)
            add_commit(other, n, env)
            subprocess.run(["git", "-C", other, "push", "-q", "origin", "main"], check=True, env=env, capture_output=True)
            count()
            timed(["git", "-C", os.path.join(tmp, f"counted{n}"), "fetch", "-q"], env)
            c, by = count()
            print(f"{objects} objects: fetch of one commit {c} S3 requests {by}")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
