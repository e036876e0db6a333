#!/usr/bin/env python3
"""Drives bench/bench_command_cost.sh: the cost of one log analysis command
end to end. The devserver sends `analyze_postgres_log|<file>|0` and
`analyze_mongo_log|<file>|0` to a running agent over loopback; per command the
agent's CPU seconds, its peak resident memory and its memory a few seconds
after the answer are read from /proc, beside the analyser alone on the same
file (the bench/ analyser programs). Exits non-zero when a command is not
answered with "success"."""

import argparse
import os
import statistics
import subprocess
import sys
import time

import procstat
import soak_driver

MIB = 1024 * 1024


class Failed(Exception):
    pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / procstat.HZ  # utime, stime


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM back to the current RSS


def memory(pid):
    st = procstat.status(pid)
    return st.get("VmRSS", 0), st.get("VmHWM", 0), procstat.private_kib(procstat.rollup(pid))


class Record(soak_driver.Record):
    """The devserver's record: registrations and the brief query results."""

    def __init__(self, path):
        super().__init__(path)
        self.results = {}

    def _take(self, event):
        if event.get("call") != "Connect" or event.get("direction") != "recv":
            return
        message = event.get("message") or {}
        if "agent_info" in message:
            self.registrations.append(message["agent_info"])
        elif "query_result" in message:
            r = message["query_result"]
            self.results[r["query_id"]] = r


def analyser_alone(binary, path, agent_log):
    """MB (10^6 bytes) per CPU second of the analyser on its own, and its peak RSS."""
    if os.path.exists(agent_log):
        os.remove(agent_log)
    out = subprocess.run([binary, path, "0", agent_log], capture_output=True, text=True, check=True)
    rate = peak = None
    for line in out.stdout.splitlines():
        if line.startswith("cpu (user+sys)"):
            rate = float(line.split()[-2])
        elif line.startswith("peak RSS"):
            peak = float(line.split()[2])
    if rate is None:
        raise Failed(f"{binary}: no throughput line in its output:\n{out.stdout}{out.stderr}")
    return rate, peak


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent-dir", required=True)
    p.add_argument("--devserver-bin", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--bench-dir", required=True, help="build/bench with the analyser programs")
    p.add_argument("--sizes", default="5,10,20", help="log sizes in MiB")
    p.add_argument("--engines", default="postgres,mongo")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--settle", type=float, default=4, help="seconds after an answer before the sample")
    p.add_argument("--timeout", type=float, default=300)
    a = p.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))

    record = Record(os.path.join(a.work, f"record-{a.engines.replace(',', '-')}.jsonl"))
    if os.path.exists(record.path):
        os.remove(record.path)
    server = subprocess.Popen(
        [a.devserver_bin, "--listen", f"127.0.0.1:{a.port}", "--quiet", "--record", record.path,
         "--brief-results", "--max-receive-mb", "2000"],
        stdin=subprocess.PIPE, stdout=open(os.path.join(a.work, "devserver.out"), "wb"),
        stderr=subprocess.STDOUT)
    time.sleep(0.5)
    agent = subprocess.Popen(["./nodewarden-agent", "-platform", "postgres"], cwd=a.agent_dir,
                             stdin=subprocess.DEVNULL, stdout=open(os.path.join(a.work, "agent.out"), "wb"),
                             stderr=subprocess.STDOUT)
    failures = []
    try:
        deadline = time.monotonic() + 60
        while not record.registrations:
            if agent.poll() is not None or time.monotonic() > deadline:
                raise Failed("the agent did not register")
            time.sleep(0.1)
            record.update()
        time.sleep(a.settle * 2)  # first node report and alarm cycle
        pid = agent.pid
        idle_rss, _, idle_private = memory(pid)
        print(f"idle: RSS {idle_rss / 1024:.1f} MiB, private {idle_private / 1024:.1f} MiB")
        print(f"{'engine':<8} {'log MiB':>7} {'answer MB':>9} {'entries':>8} {'agent cpu s':>11} "
              f"{'MB/cpu s':>8} {'alone MB/cpu s':>14} {'ratio':>6} {'peak +MiB':>9} {'peak/log':>8} "
              f"{'RSS after +MiB':>14} {'priv after +MiB':>15}")
        n = 0
        for engine in a.engines.split(","):
            gen = os.path.join(here, "pg_log_gen.py" if engine == "postgres" else "mongo_log_gen.py")
            alone_bin = os.path.join(a.bench_dir, "pg_log_bench" if engine == "postgres" else "mongo_log_bench")
            command = "analyze_postgres_log" if engine == "postgres" else "analyze_mongo_log"
            for size in [int(s) for s in a.sizes.split(",")]:
                # The PostgreSQL log finder only takes files named like its logs.
                name = f"postgresql-cost-{size:g}mb.log" if engine == "postgres" else f"mongod-cost-{size:g}mb.log"
                path = os.path.join("/tmp", name)
                if not os.path.exists(path):
                    subprocess.run([sys.executable, gen, path, "--mb", str(size)], check=True,
                                   stdout=subprocess.DEVNULL)
                log_bytes = os.path.getsize(path)
                with open(path, "rb") as f:
                    while f.read(1 << 20):
                        pass  # page cache warm
                rows = []
                for _ in range(a.runs):
                    n += 1
                    qid = f"cost-{n}"
                    reset_peak(pid)
                    cpu0 = cpu_seconds(pid)
                    server.stdin.write(f"query {qid} - {command}|{path}|0\n".encode())
                    server.stdin.flush()
                    deadline = time.monotonic() + a.timeout
                    while qid not in record.results:
                        if agent.poll() is not None:
                            raise Failed(f"the agent ended (status {agent.returncode})")
                        if time.monotonic() > deadline:
                            raise Failed(f"{qid}: no answer within {a.timeout:g} s")
                        time.sleep(0.02)
                        record.update()
                    cpu = cpu_seconds(pid) - cpu0
                    _, hwm, _ = memory(pid)
                    time.sleep(a.settle)
                    rss, _, private = memory(pid)
                    result = record.results[qid]
                    if result.get("status") != "success":
                        failures.append(f"{qid} ({command} {size:g} MiB): status {result.get('status')!r}")
                    alone, _ = analyser_alone(alone_bin, path, os.path.join(a.work, "alone-agent.log"))
                    rows.append({"cpu": cpu, "peak": (hwm - idle_rss) / 1024, "rss": (rss - idle_rss) / 1024,
                                 "private": (private - idle_private) / 1024, "alone": alone,
                                 "bytes": result.get("result_bytes", 0), "count": result.get("count", 0)})
                med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
                rate = log_bytes / 1e6 / med["cpu"] if med["cpu"] > 0 else float("inf")
                log_mib = log_bytes / MIB
                print(f"{engine:<8} {log_mib:>7.1f} {med['bytes'] / 1e6:>9.1f} {med['count']:>8.0f} "
                      f"{med['cpu']:>11.2f} {rate:>8.1f} {med['alone']:>14.1f} {rate / med['alone']:>6.2f} "
                      f"{med['peak']:>9.1f} {med['peak'] / log_mib:>8.2f} {med['rss']:>14.1f} "
                      f"{med['private']:>15.1f}", flush=True)
        print(f"(medians of {a.runs} runs; MB = 10^6 bytes of log per CPU second; peak and after "
              f"figures are MiB above the agent's idle figures)")
    except Failed as e:
        failures.append(str(e))
    finally:
        agent.terminate()
        try:
            agent.wait(30)
        except subprocess.TimeoutExpired:
            agent.kill()
        try:
            server.stdin.write(b"quit\n")
            server.stdin.flush()
            server.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            server.kill()
    for f in failures:
        print(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
