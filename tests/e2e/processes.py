"""The process table as the cases and benchmarks read it: which processes a process started."""
import os


def table():
    """Every process now: pid -> (parent's pid, command name as the kernel keeps it, its first 15 characters)."""
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        procs[int(entry)] = (ppid, name)
    return procs


def below(pid, name=None, via=None):
    """The pids of the processes under `pid`, from one reading of the table.

    name: only those running this program (its name cut as the kernel cuts it).
    via: the command names of the processes a match may be reached through from `pid`, as the engine
    starts its helpers under bubblewrap: {"bwrap"}; None: any, so every descendant; (): none, so the
    children alone.
    """
    procs = table()
    found = []
    for p, (ppid, command) in procs.items():
        if name is not None and command != name[:15]:
            continue
        up = ppid
        while up != pid and up in procs and (via is None or procs[up][1] in via):
            up = procs[up][0]
        if up == pid:
            found.append(p)
    return found
