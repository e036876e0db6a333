#!/usr/bin/env python3
"""Writes a structured MongoDB-style server log of about --mb megabytes:
lines of 300 to 600 bytes, about 5 % of them slow queries (100-5000 ms), the
rest fast commands, connection and storage notes, times within the last day."""
import argparse
import json
import random
import time

p = argparse.ArgumentParser()
p.add_argument("path")
p.add_argument("--mb", type=float, default=40)
p.add_argument("--seed", type=int, default=7)
a = p.parse_args()
rnd = random.Random(a.seed)
target = int(a.mb * 1024 * 1024)
start = time.time() - 20 * 3600
colls = ["orders", "users", "events", "carts", "sessions", "payments"]


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03d+00:00" % rnd.randrange(1000)


def line(t):
    db, coll = rnd.choice(["shop", "app", "audit"]), rnd.choice(colls)
    ns = db + "." + coll
    r = rnd.random()
    if r < 0.05:
        ms = rnd.randint(101, 5000)
        attr = {"type": "command", "ns": ns, "command": {"find": coll, "filter": {"customerId": rnd.randrange(10**6), "status": rnd.choice(["open", "paid", "sent"])}, "sort": {"createdAt": -1}, "limit": 50, "$db": db},
                "planSummary": rnd.choice(["COLLSCAN", "IXSCAN { customerId: 1 }"]), "keysExamined": rnd.randrange(10**5), "docsExamined": rnd.randrange(10**6), "nreturned": rnd.randrange(50), "durationMillis": ms}
        doc = {"t": {"$date": stamp(t)}, "s": "I", "c": "COMMAND", "id": 51803, "ctx": "conn%d" % rnd.randrange(900), "msg": "Slow query", "attr": attr}
    elif r < 0.55:
        ms = rnd.randint(0, 60)
        attr = {"type": "command", "ns": ns, "appName": "orders-service", "command": {"insert": coll, "ordered": True, "lsid": {"id": {"$uuid": "%032x" % rnd.getrandbits(128)}}, "$db": db}, "ninserted": 1, "reslen": 45, "durationMillis": ms}
        doc = {"t": {"$date": stamp(t)}, "s": "I", "c": "COMMAND", "id": 51803, "ctx": "conn%d" % rnd.randrange(900), "msg": "Command finished", "attr": attr}
    elif r < 0.8:
        attr = {"remote": "10.0.%d.%d:%d" % (rnd.randrange(255), rnd.randrange(255), rnd.randrange(30000, 60000)), "uuid": {"uuid": {"$uuid": "%032x" % rnd.getrandbits(128)}}, "connectionId": rnd.randrange(10**5), "connectionCount": rnd.randrange(400), "client": {"driver": {"name": "nodejs", "version": "6.3.0"}, "os": {"type": "Linux", "name": "linux", "architecture": "x64"}}}
        doc = {"t": {"$date": stamp(t)}, "s": "I", "c": "NETWORK", "id": 22943, "ctx": "listener", "msg": "Connection accepted", "attr": attr}
    else:
        attr = {"durationMillis": rnd.randint(0, 90), "stage": "checkpoint", "pagesWritten": rnd.randrange(10**4), "message": {"ts_sec": int(t), "ts_usec": rnd.randrange(10**6), "thread": "%d:0x7f%010x" % (rnd.randrange(9999), rnd.getrandbits(40)), "session_name": "WT_SESSION.checkpoint", "category": "WT_VERB_CHECKPOINT_PROGRESS"}}
        doc = {"t": {"$date": stamp(t)}, "s": "I", "c": "WTCHKPT", "id": 22430, "ctx": "Checkpointer", "msg": "WiredTiger message", "attr": attr}
    text = json.dumps(doc, separators=(",", ":"))
    if len(text) < 300:
        doc["attr"]["pad"] = "x" * (rnd.randint(300, 600) - len(text) - 10)
        text = json.dumps(doc, separators=(",", ":"))
    return text[:0] + text


written = 0
t = start
with open(a.path, "w") as f:
    while written < target:
        t += 0.01
        s = line(t) + "\n"
        f.write(s)
        written += len(s)
