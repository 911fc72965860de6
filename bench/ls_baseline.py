#!/usr/bin/env python3
"""The plain client of bench/ls_bench.sh: fetches the listing pages of the
given directories one after the other on one kept-alive connection (the
emulator runs with --no-auth, so nothing is signed) and prints the number
of entries. With --tree it walks every folder it meets, depth first.

    ls_baseline.py HOST:PORT BUCKET [--desc] [--tree] PATH...
"""
import http.client
import json
import sys

END = "g2gCZAAEbmV4dGQAA2VvZg"


def main():
    hostport, bucket = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    desc = "--desc" in args
    tree = "--tree" in args
    paths = [a for a in args if not a.startswith("--")]
    conn = http.client.HTTPConnection(hostport)
    total = 0

    def walk(path):
        nonlocal total
        headers = {"X-List-Limit": "50", "X-Nimbra-Folder": "true", "Accept": "application/json"}
        if desc:
            headers["X-List-Order"] = "desc"
        while True:
            conn.request("GET", "/" + bucket + path, headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200:
                sys.exit("GET %s: status %d" % (path, resp.status))
            page = json.loads(body)
            for e in page.get("files") or []:
                if tree and e["type"] == "folder":
                    walk(path.rstrip("/") + "/" + e["name"])
                total += 1
            it = page.get("iter", END)
            if not it or it == END:
                return
            headers["X-List-Iter"] = it

    for p in paths:
        walk(p)
    print(total)


if __name__ == "__main__":
    main()
