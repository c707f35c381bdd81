#!/usr/bin/env python3
"""CARP v1.0 computed from its formulas: the hash functions, the load
factor multipliers and the member order of every URL.

Input (standard input, JSON): {"members": [{"name", "capacity", "size"}],
"urls": [hex of the URL's bytes], "reduced": bool}, sizes in kilobytes
(0 unlimited). Output, one line each: "member NAME HASH MULTIPLIER" for the members in
the array's order (ascending load share), then "url HASH NAME..." for each
URL with the member names in the order they are tried (reduced: the owner
alone)."""
import json
import sys

MASK = 0xFFFFFFFF


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & MASK


def url_hash(data):
    h = 0
    for b in data:
        c = b - 256 if b > 127 else b  # each byte as a signed 8-bit value
        h = (h + rotl(h, 19) + c) & MASK
    return h


def combine(h):
    h = (h + h * 0x62531965) & MASK
    return rotl(h, 21)


def member_hash(name):
    return combine(url_hash(name.encode()))


def multipliers(shares):
    n = len(shares)
    xs = []
    for k in range(1, n + 1):
        p = shares[k - 1]
        if k == 1:
            x = (n * p) ** (1.0 / n)
        else:
            product = 1.0
            for earlier in xs:
                product *= earlier
            x = (n - k + 1) * (p - shares[k - 2]) / product
            x += xs[-1] ** (n - k + 1)
            x = x ** (1.0 / (n - k + 1))
        xs.append(x)
    return xs


def main():
    spec = json.load(sys.stdin)
    members = spec["members"]
    sizes = [m["size"] for m in members]
    if any(s == 0 for s in sizes):
        sizes = [1] * len(members)
    loads = [s * m["capacity"] for s, m in zip(sizes, members)]
    total = sum(loads)
    shares = [load / total for load in loads]
    # Ascending share; equal shares in the configured order.
    order = sorted(range(len(members)), key=lambda i: shares[i])
    xs = multipliers([shares[i] for i in order])
    array = [{"name": members[i]["name"], "hash": member_hash(members[i]["name"]), "multiplier": x}
             for i, x in zip(order, xs)]
    urls = []
    for text in spec["urls"]:
        h = url_hash(bytes.fromhex(text))
        if spec.get("reduced"):
            tried = [array[h % len(array)]["name"]]
        else:
            scores = [(combine(h ^ m["hash"]) * m["multiplier"], m["name"]) for m in array]
            tried = [name for _, name in sorted(scores, key=lambda s: -s[0])]
        urls.append({"hash": h, "order": tried})
    for m in array:
        print("member %s %u %.17g" % (m["name"], m["hash"], m["multiplier"]))
    for u in urls:
        print("url %u %s" % (u["hash"], " ".join(u["order"])))


if __name__ == "__main__":
    main()
