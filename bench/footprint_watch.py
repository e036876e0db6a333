#!/usr/bin/env python3
"""Watches the agent and its peers for a run of bench/footprint.sh and prints
the comparison table. Started by that script, not by hand."""

import argparse
import sys
import time
import urllib.request

import procstat


def mib(kib):
    return f"{kib / 1024:.1f}"


class Program:
    """One watched long-running process: CPU over the window, memory at the end."""

    def __init__(self, label, pid):
        self.label = label
        self.pid = pid
        self.cpu_start = procstat.cpu_ticks(pid)
        self.threads_start = procstat.thread_ticks(pid)

    def finish(self, minutes):
        st = procstat.status(self.pid)
        roll = procstat.rollup(self.pid)
        own, kids = procstat.cpu_ticks(self.pid)
        self.rss = st.get("VmRSS", 0)
        self.hwm = st.get("VmHWM", 0)
        self.private = procstat.private_kib(roll)
        self.pss = roll.get("Pss", 0)
        self.cpu = (own - self.cpu_start[0]) / procstat.HZ / minutes
        self.kids_cpu = (kids - self.cpu_start[1]) / procstat.HZ / minutes
        # CPU per thread name over the window; threads that ended before the
        # end are only in the process total, so their share is the remainder.
        by_name = {}
        for tid, (name, ticks) in procstat.thread_ticks(self.pid).items():
            before = self.threads_start.get(tid)
            used = ticks - before[1] if before and before[0] == name else ticks
            by_name[name] = by_name.get(name, 0) + used
        ended = (own - self.cpu_start[0]) - sum(by_name.values())
        if ended > 0:
            by_name["(threads that ended)"] = ended
        self.cpu_by_thread = {k: v / procstat.HZ / minutes for k, v in by_name.items()}


class Runs:
    """The short-lived programs the agent starts, seen by polling its children."""

    def __init__(self, parent):
        self.parent = parent
        self.parent_comm = procstat.command_name(parent)
        self.seen = {}  # pid -> {"name", "rss", "hwm", "private", "pss"}
        self.peak_sum_private = 0
        self.peak_sum_rss = 0

    def poll(self):
        total_private = total_rss = 0
        for pid in procstat.children(self.parent):
            try:
                name = procstat.command_name(pid)
                # Forked but not yet replaced: these are the agent's own pages.
                if name == self.parent_comm:
                    continue
                st = procstat.status(pid)
                roll = procstat.rollup(pid)
            except OSError:
                continue
            run = self.seen.setdefault(pid, {"name": name, "rss": 0, "hwm": 0, "private": 0, "pss": 0})
            run["name"] = name
            run["rss"] = max(run["rss"], st.get("VmRSS", 0))
            run["hwm"] = max(run["hwm"], st.get("VmHWM", 0))
            run["private"] = max(run["private"], procstat.private_kib(roll))
            run["pss"] = max(run["pss"], roll.get("Pss", 0))
            total_private += procstat.private_kib(roll)
            total_rss += st.get("VmRSS", 0)
        self.peak_sum_private = max(self.peak_sum_private, total_private)
        self.peak_sum_rss = max(self.peak_sum_rss, total_rss)

    def largest(self, key):
        return max((r[key] for r in self.seen.values()), default=0)

    def by_name(self):
        names = {}
        for r in self.seen.values():
            entry = names.setdefault(r["name"], [0, 0])
            entry[0] += 1
            entry[1] = max(entry[1], r["hwm"])
        return sorted(names.items())


def scrape(url):
    """(ok, pg_up value or None) of one exporter scrape."""
    try:
        with urllib.request.urlopen(url, timeout=20) as answer:
            text = answer.read().decode("utf-8", "replace")
    except OSError:
        return False, None
    for line in text.splitlines():
        if line.startswith("pg_up "):
            return True, float(line.split()[1])
    return True, None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--sample", type=float, required=True)
    p.add_argument("--settle", type=float, required=True)
    p.add_argument("--poll", type=float, default=0.05)
    p.add_argument("--scrape-every", type=float, default=30)
    p.add_argument("--agent", type=int, required=True)
    p.add_argument("--devserver", type=int, required=True)
    p.add_argument("--exporter", type=int)
    p.add_argument("--exporter-url")
    p.add_argument("--collectd", type=int)
    p.add_argument("--rpc-floor", type=int)
    a = p.parse_args()

    agent = Program("agent", a.agent)
    peers = []
    if a.exporter:
        peers.append(Program("postgres exporter", a.exporter))
    if a.collectd:
        peers.append(Program("collectd", a.collectd))
    if a.rpc_floor:
        peers.append(Program("RPC library alone (idle channel)", a.rpc_floor))
    harness = Program("devserver (harness)", a.devserver)
    runs = Runs(a.agent)

    start = time.monotonic()
    next_sample = start
    next_scrape = start
    samples = []  # (seconds, private, rss, threads, fds)
    scrapes = []  # (ok, pg_up)
    while True:
        now = time.monotonic()
        for prog in [agent, harness] + peers:
            if not procstat.alive(prog.pid):
                print(f"footprint: {prog.label} (pid {prog.pid}) ended early", file=sys.stderr)
                return 1
        done = now - start >= a.seconds
        if now >= next_sample or done:
            st = procstat.status(a.agent)
            samples.append((now - start, procstat.private_kib(procstat.rollup(a.agent)),
                            st.get("VmRSS", 0), st.get("Threads", 0), procstat.fd_count(a.agent)))
            next_sample += a.sample
        if a.exporter_url and now >= next_scrape:
            scrapes.append(scrape(a.exporter_url))
            next_scrape += a.scrape_every
        if done:
            break
        runs.poll()
        time.sleep(a.poll)

    minutes = (time.monotonic() - start) / 60
    rpc_resident, rpc_shared = procstat.rpc_library_pages(a.agent)
    for prog in [agent, harness] + peers:
        prog.finish(minutes)

    rows = [("agent", agent.rss, agent.hwm, agent.private, agent.pss, agent.cpu)]
    rows.append(("programs it starts (largest run)", runs.largest("rss"), runs.largest("hwm"),
                 runs.largest("private"), runs.largest("pss"), agent.kids_cpu))
    rows += [(prog.label, prog.rss, prog.hwm, prog.private, prog.pss, prog.cpu) for prog in peers]
    rows.append((harness.label, harness.rss, harness.hwm, harness.private, harness.pss, harness.cpu))
    width = max(len(r[0]) for r in rows)
    print(f"{'MiB; CPU s/min':<{width}}  {'VmRSS':>7} {'VmHWM':>7} {'private':>7} {'PSS':>7} {'CPU s/min':>9}")
    for label, rss, hwm, private, pss, cpu in rows:
        print(f"{label:<{width}}  {mib(rss):>7} {mib(hwm):>7} {mib(private):>7} {mib(pss):>7} {cpu:>9.3f}")

    counted = agent.private + rpc_shared
    print(f"agent private + RPC libraries' shared resident pages: {mib(counted)} MiB "
          f"(libraries resident {mib(rpc_resident)} MiB, of which {mib(rpc_shared)} MiB shared)")
    print("note: the devserver maps the same RPC libraries, so in this run their pages look shared "
          "(outside private, split in PSS); on a real host only the agent maps them, so they are "
          "counted as the agent's in the line above.")
    split = sorted(agent.cpu_by_thread.items(), key=lambda kv: -kv[1])
    print("agent CPU s/min by thread name: " + ", ".join(f"{name} {cpu:.3f}" for name, cpu in split))
    runs_text = ", ".join(f"{name} x{count} (max VmHWM {mib(hwm)})" for name, (count, hwm) in runs.by_name())
    print(f"programs seen (polled every {a.poll:g}s, very short runs may be missed): {runs_text or 'none'}; "
          f"most at once: {mib(runs.peak_sum_rss)} MiB RSS, {mib(runs.peak_sum_private)} MiB private")
    if a.exporter_url:
        up = sum(1 for ok, value in scrapes if ok and value == 1)
        print(f"exporter scrapes: {len(scrapes)}, with pg_up 1: {up}")

    print("agent private memory over time (s=MiB): " +
          " ".join(f"{t:.0f}={mib(priv)}" for t, priv, _, _, _ in samples))
    print("agent threads/fds over time: " +
          " ".join(f"{t:.0f}={th}/{fd}" for t, _, _, th, fd in samples))
    late = [s for s in samples if s[0] >= a.settle]
    if len(late) >= 2:
        growth = late[-1][1] - late[0][1]
        spread = max(s[1] for s in late) - min(s[1] for s in late)
        print(f"after {a.settle:.0f}s: private {mib(late[0][1])} -> {mib(late[-1][1])} MiB "
              f"(change {growth:+d} KiB, spread {spread} KiB over {len(late)} samples)")
    else:
        print(f"after {a.settle:.0f}s: too few samples to judge flatness")
    exporter = next((prog for prog in peers if prog.label == "postgres exporter"), None)
    if exporter:
        verdict = "met" if counted < exporter.private else "NOT met"
        print(f"goal (agent private incl. RPC libraries below the exporter's private): {verdict} "
              f"({mib(counted)} vs {mib(exporter.private)} MiB)")
        total = agent.cpu + agent.kids_cpu
        verdict = "met" if total <= exporter.cpu else "NOT met"
        print(f"goal (agent CPU incl. the programs it starts at or below the exporter's): {verdict} "
              f"({total:.3f} vs {exporter.cpu:.3f} s/min)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
