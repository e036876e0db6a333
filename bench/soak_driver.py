#!/usr/bin/env python3
"""Drives a soak run for bench/soak.sh: restarts the devserver again and again
in three ways, then sends a burst of commands, and checks the agent from the
outside (the devserver's record file and /proc). Started by that script."""

import argparse
import collections
import json
import os
import socket
import statistics
import subprocess
import sys
import time

import procstat

KINDS = ("stream ended", "server killed", "server refusing")


class Failed(Exception):
    pass


class DevServer:
    """One devserver process at a time on a fixed port, appending to one record."""

    def __init__(self, binary, port, record, log, flags):
        self.argv = [binary, "--listen", f"127.0.0.1:{port}", "--quiet", "--record", record] + flags
        self.port = port
        self.log = log
        self.proc = None

    def start(self):
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=out,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed(f"the devserver ended at start (status {self.proc.returncode})")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Failed(f"the devserver does not listen on port {self.port}")

    def say(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.say("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.kill()


class Record:
    """What the devserver recorded so far, read incrementally."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.bad_lines = 0
        self.registrations = []  # the AgentInfo messages, in arrival order
        self.refused = 0  # Connect calls refused on purpose
        self.answers = collections.Counter()  # query_id -> answers received
        self.failed_answers = []  # (query_id, status) of answers not "success"

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b"\n") + 1  # a line still being written waits
        self.offset += end
        for raw in data[:end].splitlines():
            try:
                event = json.loads(raw)
            except ValueError:
                self.bad_lines += 1  # a line cut by a killed server
                continue
            self._take(event)

    def _take(self, event):
        if event.get("call") != "Connect":
            return
        if event.get("direction") == "end" and "connections are refused" in event.get("note", ""):
            self.refused += 1
        message = event.get("message") or {}
        if event.get("direction") != "recv":
            return
        if "agent_info" in message:
            self.registrations.append(message["agent_info"])
        elif "query_result" in message:
            result = message["query_result"]
            qid = result.get("query_id", "")
            self.answers[qid] += 1
            status = ((result.get("result") or {}).get("value") or {}).get("status")
            if status != "success":
                self.failed_answers.append((qid, status))


class Soak:
    def __init__(self, a):
        self.a = a
        self.record = Record(os.path.join(a.work, "record.jsonl"))
        self.server = DevServer(a.devserver_bin, a.port, self.record.path,
                                os.path.join(a.work, "devserver.out"), a.devserver_flags)
        self.agent = None
        self.failures = []
        self.rows = []  # one per sample

    def check_agent(self):
        if self.agent.poll() is not None:
            raise Failed(f"the agent ended (status {self.agent.returncode}); see {self.a.agent_dir}/agent.log")

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while True:
            self.record.update()
            if pred():
                return True
            self.check_agent()
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)

    def sample(self, label, kind, seconds, registrations):
        pid = self.agent.pid
        st = procstat.status(pid)
        self.rows.append({
            "label": label, "kind": kind, "seconds": seconds, "registrations": registrations,
            "rss": st.get("VmRSS", 0), "private": procstat.private_kib(procstat.rollup(pid)),
            "threads": st.get("Threads", 0), "fds": procstat.fd_count(pid),
        })
        r = self.rows[-1]
        secs = "" if seconds is None else f"{seconds:.1f}"
        print(f"{label:>7} {kind:<16} {secs:>8} {registrations:>5} {r['rss']:>8} {r['private']:>8} "
              f"{r['threads']:>7} {r['fds']:>4}", flush=True)

    def disrupt(self, kind):
        if kind == "stream ended":
            self.server.say("end")
        elif kind == "server killed":
            self.server.kill()
            time.sleep(self.a.down)  # not listening meanwhile
            self.server.start()
        else:
            refused = self.record.refused
            self.server.say("refuse connect on")
            self.server.say("end error soak: refusing")
            # Hold the refusal until the agent has run into it.
            if not self.wait_for(lambda: self.record.refused >= refused + self.a.refused_attempts,
                                 self.a.register_timeout):
                self.failures.append(f"no Connect call reached the refusing server within "
                                     f"{self.a.register_timeout:g}s")
            self.server.say("refuse connect off")

    def restarts(self):
        for i in range(1, self.a.restarts + 1):
            kind = KINDS[(i - 1) % len(KINDS)]
            before = len(self.record.registrations)
            start = time.monotonic()
            self.disrupt(kind)
            if not self.wait_for(lambda: len(self.record.registrations) > before, self.a.register_timeout):
                raise Failed(f"restart {i} ({kind}): no registration within {self.a.register_timeout:g}s")
            took = time.monotonic() - start
            time.sleep(self.a.settle)
            self.record.update()
            new = self.record.registrations[before:]
            if any(r.get("test") != "reconnected" for r in new):
                self.failures.append(f"restart {i}: a registration without the \"reconnected\" test text")
            self.sample(str(i), kind, took, len(new))

    def burst(self):
        n = self.a.commands
        ids = [f"soak-{i:05d}" for i in range(1, n + 1)]
        start = time.monotonic()
        for i, qid in enumerate(ids, 1):
            command = "ping" if i % 2 else f"SELECT {i} AS n"
            self.server.say(f"query {qid} - {command}")
        wanted = set(ids)

        def answered():
            return sum(1 for q in wanted if self.record.answers[q] > 0)

        seen = -1
        while True:
            done = answered()
            if done == n:
                break
            if done != seen:
                seen, progress = done, time.monotonic()
            elif time.monotonic() - progress > self.a.stall_timeout:
                self.failures.append(f"burst: no answer for {self.a.stall_timeout:g}s; "
                                     f"{done} of {n} answered")
                break
            self.wait_for(lambda: False, 1)
        took = time.monotonic() - start
        time.sleep(self.a.settle)  # late duplicates
        self.record.update()
        answers = self.record.answers
        missing = [q for q in ids if answers[q] == 0]
        twice = [q for q in ids if answers[q] > 1]
        stray = [q for q in answers if q not in wanted]
        failed = [f for f in self.record.failed_answers if f[0] in wanted]
        with open(self.server.log, errors="replace") as out:
            not_sent = sum(1 for line in out if line.startswith("no open stream"))
        print(f"burst: {n} commands, answered {n - len(missing)} in {took:.0f}s "
              f"({(n - len(missing)) / took:.2f}/s); missing {len(missing)}, answered more than once "
              f"{len(twice)}, not success {len(failed)}, unknown ids {len(stray)}, not sent {not_sent}")
        for what, items in (("missing", missing), ("answered more than once", twice),
                            ("not success", failed), ("unknown ids", stray)):
            if items:
                self.failures.append(f"burst: {what}: {len(items)} (first: {items[:3]})")
        if not_sent:
            self.failures.append(f"burst: {not_sent} commands found no open stream")
        self.sample("burst", "after burst", took, 0)

    def verdict(self):
        base = self.a.baseline
        window = [r for r in self.rows if r["label"].isdigit() and int(r["label"]) >= base]
        if len(window) < 4:
            self.failures.append(f"flatness: fewer than 4 samples from restart {base} on")
            return
        k = max(2, len(window) // 4)
        print(f"flatness from restart {base} on ({len(window)} samples; median of the first {k} "
              f"against the median of the last {k}):")
        for key, slack, unit in (("rss", self.a.rss_slack, "KiB"), ("private", self.a.rss_slack, "KiB"),
                                 ("threads", 0, ""), ("fds", 0, "")):
            values = [r[key] for r in window]
            first = statistics.median(values[:k])
            last = statistics.median(values[-k:])
            growth = last - first
            ok = growth <= slack
            print(f"  {key:<8} {first:>9g} -> {last:>9g} {unit:<3} (min {min(values)}, max {max(values)}, "
                  f"growth {growth:+g}, allowed {slack}): {'flat' if ok else 'GROWS'}")
            if not ok:
                self.failures.append(f"{key} grows by {growth:g} {unit} from restart {base} on")

    def run(self):
        self.server.start()
        with open(os.path.join(self.a.work, "agent.out"), "ab") as out:
            self.agent = subprocess.Popen(["./nodewarden-agent", "-platform", "postgres"],
                                          cwd=self.a.agent_dir, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=subprocess.STDOUT)
        try:
            if not self.wait_for(lambda: self.record.registrations, self.a.register_timeout):
                raise Failed("the agent did not register at start")
            time.sleep(self.a.settle)
            print(f"{'restart':>7} {'kind':<16} {'register':>8} {'regs':>5} {'RSS KiB':>8} "
                  f"{'priv KiB':>8} {'threads':>7} {'fds':>4}")
            self.sample("0", "start", None, len(self.record.registrations))
            self.restarts()
            self.burst()
        except (Failed, OSError) as e:  # OSError: a devserver that went away under us
            self.failures.append(str(e))
        finally:
            if self.agent.poll() is None:
                self.agent.terminate()
                try:
                    self.agent.wait(30)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
                    self.failures.append("the agent did not stop within 30s of SIGTERM")
            self.server.stop()
        self.record.update()
        print(f"registrations: {len(self.record.registrations)} over {self.a.restarts} restarts; "
              f"Connect calls refused on purpose: {self.record.refused}; unreadable record lines: "
              f"{self.record.bad_lines}")
        if self.rows:
            self.verdict()
        if self.failures:
            print("verdict: FAILED")
            for f in self.failures:
                print(f"  - {f}")
            return 1
        print("verdict: passed")
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent-dir", required=True)
    p.add_argument("--devserver-bin", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--restarts", type=int, default=100)
    p.add_argument("--commands", type=int, default=10000)
    p.add_argument("--baseline", type=int, default=10)
    p.add_argument("--down", type=float, default=3)
    p.add_argument("--settle", type=float, default=3)
    p.add_argument("--register-timeout", type=float, default=120)
    p.add_argument("--stall-timeout", type=float, default=60)
    p.add_argument("--refused-attempts", type=int, default=2)
    p.add_argument("--rss-slack", type=int, default=256)
    p.add_argument("devserver_flags", nargs="*")
    return Soak(p.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
