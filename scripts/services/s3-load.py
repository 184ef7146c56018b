#!/usr/bin/env python3
"""A benchmark of the S3 store alone (prints figures, asserts nothing): WORKERS processes, each on
one kept connection, make the requests of the service's data path on COUNT small objects each,
one kind after the other (PUT, HEAD, copy, GET, DELETE), and print requests per second and mean
latency per kind. Signed with botocore (python3-botocore).

Usage: s3-load.py ENDPOINT BUCKET [--workers 16] [--count 200] [--size 16384]
Credentials: S3_ACCESS_KEY / S3_SECRET_KEY.
"""
import argparse
import http.client
import multiprocessing
import os
import time
import sys
import urllib.parse

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    sys.exit("s3-load: botocore is missing (Debian package python3-botocore: apt-get install python3-botocore)")


def signed(creds, method, url, headers=None, body=b""):
    req = AWSRequest(method=method, url=url, data=body, headers=dict(headers or {}))
    S3SigV4Auth(creds, "s3", "us-east-1").add_auth(req)
    return dict(req.prepare().headers)


def worker(args, kind, index, out):
    creds = Credentials(os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"])
    parts = urllib.parse.urlsplit(args.endpoint)
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80)
    body = os.urandom(args.size)
    took = 0.0
    for i in range(args.count):
        key = f"/{args.bucket}/load/{index}/{i}"
        method, headers, data = {
            "put": ("PUT", {}, body),
            "head": ("HEAD", {}, b""),
            "copy": ("PUT", {"x-amz-copy-source": key}, b""),
            "get": ("GET", {}, b""),
            "delete": ("DELETE", {}, b""),
        }[kind]
        path = key + ".copy" if kind == "copy" else key
        t = time.monotonic()
        h = signed(creds, method, args.endpoint + path, headers, data)
        conn.request(method, path, body=data or None, headers=h)
        resp = conn.getresponse()
        resp.read()
        took += time.monotonic() - t
        if resp.status >= 300:
            raise SystemExit(f"{kind} {path}: HTTP {resp.status}")
    out.put(took)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("endpoint")
    p.add_argument("bucket")
    p.add_argument("--workers", type=int, default=16)
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--size", type=int, default=16384)
    args = p.parse_args()
    creds = Credentials(os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"])
    parts = urllib.parse.urlsplit(args.endpoint)
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80)
    conn.request("PUT", f"/{args.bucket}", headers=signed(creds, "PUT", f"{args.endpoint}/{args.bucket}"))
    conn.getresponse().read()
    for kind in ("put", "head", "copy", "get", "delete"):
        out = multiprocessing.Queue()
        procs = [multiprocessing.Process(target=worker, args=(args, kind, w, out)) for w in range(args.workers)]
        t0 = time.monotonic()
        for proc in procs:
            proc.start()
        for proc in procs:
            proc.join()
        wall = time.monotonic() - t0
        took = [out.get() for _ in procs if not out.empty()]
        n = args.workers * args.count
        mean_ms = 1000 * sum(took) / n if took else float("nan")
        print(f"s3-load: {kind:6} {n} requests in {wall:.2f} s = {n / wall:.0f}/s, mean {mean_ms:.1f} ms "
              f"({args.workers} connections, {args.size} bytes)", flush=True)


if __name__ == "__main__":
    main()
