"""Readings of one process from /proc, shared by the benchmark drivers.

Memory figures are KiB, as the kernel reports them. Every reader raises
OSError when the process is gone.
"""

import os

# Shared objects of the RPC stack: counted as the agent's own memory, since on
# a real host nothing else maps them.
RPC_LIBRARY_PREFIXES = ("libgrpc", "libgpr", "libprotobuf", "libabsl", "libre2", "libupb",
                        "libaddress_sorting", "libcares")

HZ = os.sysconf("SC_CLK_TCK")


def _kib_fields(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if parts and parts[0].isdigit():
                out[key] = int(parts[0])
    return out


def status(pid):
    """VmRSS, VmHWM, Threads and the other numeric fields of /proc/PID/status."""
    return _kib_fields(f"/proc/{pid}/status")


def rollup(pid):
    """Rss, Pss, Private_Clean, Private_Dirty... of /proc/PID/smaps_rollup."""
    return _kib_fields(f"/proc/{pid}/smaps_rollup")


def private_kib(fields):
    return fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def rpc_library_pages(pid):
    """(resident, shared) KiB of the RPC libraries' mappings in /proc/PID/smaps.

    `shared` is the part of `resident` not already counted as private.
    """
    resident = shared = 0
    counting = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(maxsplit=1)[0]
            if not first.endswith(":"):
                # A mapping header: "start-end perms offset dev inode [path]".
                fields = line.split()
                name = os.path.basename(fields[5]) if len(fields) > 5 else ""
                counting = name.startswith(RPC_LIBRARY_PREFIXES)
                continue
            if not counting or first not in ("Rss:", "Private_Clean:", "Private_Dirty:"):
                continue
            value = int(line.split()[1])
            if first == "Rss:":
                resident += value
                shared += value
            elif first in ("Private_Clean:", "Private_Dirty:"):
                shared -= value
    return resident, shared


def cpu_ticks(pid):
    """(own utime+stime, waited-for children's cutime+cstime) in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # Fields after "(comm) ": state is field 3, so utime (14) is index 11.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def thread_ticks(pid):
    """{tid: (thread name, utime+stime)} for every live thread of `pid`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue  # the thread ended between the listing and the read
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return out


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    """Every live descendant of `pid`, found through each thread's children list."""
    found = []
    todo = [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{parent}/task/{tid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            found.extend(kids)
            todo.extend(kids)
    return found


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False
