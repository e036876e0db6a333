#!/usr/bin/env python3
"""Writes a PostgreSQL server log with the line prefix '%m [%p] ' for the
log analyser benchmark: single- and multi-line statements with and without
durations, connection and disconnection lines, errors with DETAIL/STATEMENT
lines, checkpoints and a few unprefixed lines.

Usage: pg_log_gen.py OUT_FILE [--mb 200] [--seed 1] [--hours 48] [--zone +03]

Time stamps run evenly over the last --hours hours up to now, so with the
default about half the entries fall in the analyser's last-24-hours window.
"""

import argparse
import random
import time

TABLES = ["orders", "customers", "order_items", "products", "invoices", "payments",
          "shipments", "audit_log", "sessions", "inventory"]
COLUMNS = ["id", "customer_id", "created_at", "status", "amount", "sku", "quantity",
           "updated_at", "region", "note"]
USERS = ["app", "report", "etl", "postgres", "web"]
DATABASES = ["sales", "crm", "analytics", "postgres"]
APPS = ["psql", "api-server", "pgbench", "worker", "[unknown]"]


def single_statement(r):
    t = r.choice(TABLES)
    kind = r.random()
    if kind < 0.55:
        cols = ", ".join(r.sample(COLUMNS, r.randint(1, 5)))
        return (f"SELECT {cols} FROM {t} WHERE {r.choice(COLUMNS)} = {r.randint(1, 10**6)} "
                f"ORDER BY {r.choice(COLUMNS)} LIMIT {r.randint(1, 500)};")
    if kind < 0.75:
        return (f"UPDATE {t} SET {r.choice(COLUMNS)} = '{r.randint(0, 99999)}' "
                f"WHERE id = {r.randint(1, 10**7)};")
    if kind < 0.9:
        return (f"INSERT INTO {t} ({r.choice(COLUMNS)}, {r.choice(COLUMNS)}) "
                f"VALUES ({r.randint(1, 10**6)}, 'v{r.randint(1, 10**6)}');")
    return f"DELETE FROM {t} WHERE created_at < now() - interval '{r.randint(1, 90)} days';"


def multi_statement(r):
    t = r.choice(TABLES)
    u = r.choice(TABLES)
    lines = [f"SELECT {r.choice(COLUMNS)}, {r.choice(COLUMNS)}, count(*)",
             f"\tFROM {t} a",
             f"\tJOIN {u} b ON b.id = a.{r.choice(COLUMNS)}",
             f"\tWHERE a.{r.choice(COLUMNS)} > {r.randint(1, 10**5)}"]
    if r.random() < 0.5:
        lines.append(f"\tGROUP BY 1, 2")
    lines.append(f"\tORDER BY 3 DESC LIMIT {r.randint(10, 100)};")
    return lines


def duration(r):
    # Mostly fast statements with a long tail of slow ones.
    return f"{r.expovariate(1 / 40.0) * (20 if r.random() < 0.05 else 1):.3f}"


def generate(out, target_bytes, seed, hours, zone):
    r = random.Random(seed)
    end = time.time()
    start = end - hours * 3600
    written = 0
    entries = 0
    # The step is re-estimated from the bytes an entry has taken so far, so the
    # time stamps reach the present as the file reaches its size.
    step = (end - start) / max(1, target_bytes // 150)
    t = start
    buf = []
    buf_bytes = 0

    def prefix(ts, pid):
        lt = time.gmtime(ts + 3 * 3600)
        ms = int((ts % 1) * 1000)
        return (f"{lt.tm_year:04d}-{lt.tm_mon:02d}-{lt.tm_mday:02d} "
                f"{lt.tm_hour:02d}:{lt.tm_min:02d}:{lt.tm_sec:02d}.{ms:03d} {zone} [{pid}] ")

    buf.append("waiting for server to start....\n")  # unprefixed lines before the first entry
    while written + buf_bytes < target_bytes:
        t = min(end, t + step)
        pid = r.randint(1000, 99999)
        p = prefix(t, pid)
        k = r.random()
        if k < 0.45:
            lines = [f"{p}LOG:  duration: {duration(r)} ms  statement: {single_statement(r)}"]
        elif k < 0.55:
            body = multi_statement(r)
            lines = [f"{p}LOG:  duration: {duration(r)} ms  statement: {body[0]}"] + body[1:]
        elif k < 0.60:
            body = multi_statement(r)
            lines = [f"{p}LOG:  statement: {body[0]}"] + body[1:]
        elif k < 0.68:
            lines = [f"{p}LOG:  connection received: host=10.{r.randint(0, 255)}.{r.randint(0, 255)}"
                     f".{r.randint(1, 254)} port={r.randint(1024, 65535)}"]
        elif k < 0.76:
            lines = [f"{p}LOG:  connection authorized: user={r.choice(USERS)} "
                     f"database={r.choice(DATABASES)} application_name={r.choice(APPS)}"]
        elif k < 0.81:
            lines = [f"{p}LOG:  disconnection: session time: 0:00:{r.randint(0, 59):02d}.{r.randint(0, 999):03d} "
                     f"user={r.choice(USERS)} database={r.choice(DATABASES)} host=10.0.0.{r.randint(1, 254)} "
                     f"port={r.randint(1024, 65535)}"]
        elif k < 0.86:
            t2 = r.choice(TABLES) + "_old"
            lines = [f"{p}ERROR:  relation \"{t2}\" does not exist at character {r.randint(10, 80)}",
                     f"{p}STATEMENT:  SELECT * FROM {t2} WHERE id = {r.randint(1, 1000)};"]
        elif k < 0.89:
            key = r.randint(1, 10**6)
            lines = [f"{p}ERROR:  duplicate key value violates unique constraint \"{r.choice(TABLES)}_pkey\"",
                     f"{p}DETAIL:  Key (id)=({key}) already exists.",
                     f"{p}STATEMENT:  INSERT INTO {r.choice(TABLES)} (id) VALUES ({key});"]
        elif k < 0.94:
            lines = [f"{p}LOG:  duration: {duration(r)} ms"]
        elif k < 0.96:
            lines = [f"{p}LOG:  checkpoint starting: time",
                     f"{p}LOG:  checkpoint complete: wrote {r.randint(1, 5000)} buffers "
                     f"({r.random() * 10:.1f}%); 0 WAL file(s) added, 0 removed, 1 recycled; "
                     f"write={r.random() * 100:.3f} s, sync=0.004 s, total={r.random() * 100:.3f} s"]
        elif k < 0.98:
            lines = [f"{p}FATAL:  password authentication failed for user \"{r.choice(USERS)}\"",
                     f"{p}DETAIL:  Connection matched pg_hba.conf line 99: \"host all all 0.0.0.0/0 md5\""]
        else:
            lines = [f"{p}WARNING:  there is no transaction in progress",
                     f"{p}HINT:  Check the statement.",
                     "\tcontinued text of the hint"]
        chunk = "\n".join(lines) + "\n"
        buf.append(chunk)
        buf_bytes += len(chunk)
        entries += 1
        if buf_bytes > 1 << 20:
            left = target_bytes - written - buf_bytes
            step = max(0.0, (end - t) / max(1.0, left / ((written + buf_bytes) / entries)))
            data = "".join(buf).encode()
            out.write(data)
            written += len(data)
            buf = []
            buf_bytes = 0
    if buf:
        data = "".join(buf).encode()
        out.write(data)
        written += len(data)
    return written


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--hours", type=float, default=48)
    ap.add_argument("--zone", default="+03", help="numeric zone as the server prints it")
    a = ap.parse_args()
    with open(a.out, "wb") as f:
        n = generate(f, a.mb * 1000 * 1000, a.seed, a.hours, a.zone)
    print(f"wrote {n} bytes to {a.out}")


if __name__ == "__main__":
    main()
