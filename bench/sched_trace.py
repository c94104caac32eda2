"""When chosen threads were off the processor, and why: the scheduler's own trace (perf, sched_switch and
sched_waking with kernel call chains), filtered in the kernel to those threads, on the monotonic clock,
put on the wall clock so that it lines up with the page's and the program's timing notes.

For each time a thread left the processor it gives where it blocked (from the kernel's call chain: a poll of
its main loop, a futex, the memory-map lock taken by madvise or by a page fault, ...), which thread woke it
and from where, and how long it then waited for a processor. A stall is then told from the main threads'
side: working, blocked on something named, or runnable and not run.

The analysis reads the text of `perf script` (script_lines gives it for a recording, with the fields
SWITCH_FIELDS or SAMPLE_FIELDS), so a saved text (a soak's --keep, the tests' fixtures) reads the same way.
"""
import os
import re
import subprocess
import time

# Frames of the scheduler itself, passed over to find where a thread blocked.
_SCHED = re.compile(r"^(__schedule|schedule|schedule_\w+|preempt_schedule\w*|io_schedule\w*|__cond_resched|"
                    r"\w*_slowpath|rwsem_\w+|down_\w+|entry_SYSCALL\w*|do_syscall_64|__x64_sys_\w+|"
                    r"syscall_exit\w*|exit_to_user_mode\w*|irqentry_exit\w*|asm_\w+|\[unknown\]|0)$")


def _what(frames):
    """A short name for where a thread blocked or woke another, from its kernel frames (innermost first)."""
    joined = " ".join(frames)
    lock = "rwsem_down_write" in joined and "write lock" or "rwsem_down_read" in joined and "read lock" or ""
    for key, name in (("madvise", "madvise"), ("mprotect", "mprotect"), ("munmap", "munmap"),
                      ("vm_mmap", "mmap"), ("do_user_addr_fault", "page fault"), ("futex", "futex"),
                      ("do_sys_poll", "poll"), ("do_epoll", "epoll"), ("pipe_read", "pipe read"),
                      ("unix_stream", "socket"), ("sock_", "socket"), ("nanosleep", "sleep"),
                      ("hrtimer", "a timer"), ("irq", "an interrupt")):
        if key in joined:
            return name + (f" (memory-map {lock})" if lock and name in ("madvise", "mprotect", "munmap", "mmap",
                                                                          "page fault") else "")
    for f in frames:
        if not _SCHED.match(f):
            return f
    return frames[0] if frames else "?"


def main_threads(ui_pid):
    """The program's main thread and those of its page processes (its WebKitWebProcess children)."""
    from cases_recovery import web_processes  # the end-to-end cases' own, on the path the soak sets
    return {ui_pid: "program", **{pid: f"page {pid}" for pid in web_processes(ui_pid)}}


def record(tids, seconds, out):
    """Starts perf over all processors for `seconds`, keeping only these threads' switches and wake-ups."""
    switch = " || ".join(f"prev_pid == {t} || next_pid == {t}" for t in tids)
    waking = " || ".join(f"pid == {t}" for t in tids)
    return subprocess.Popen(["perf", "record", "-q", "-a", "-g", "-k", "CLOCK_MONOTONIC", "-o", out,
                             "-e", "sched:sched_switch", "--filter", switch,
                             "-e", "sched:sched_waking", "--filter", waking, "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


_HEAD = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+(\d+\.\d+):\s+sched:(sched_switch|sched_waking):\s+(.*)$")
_FIELD = re.compile(r"(\w+)=(\S+)")


def wall_offset_ms():
    """What to add to a monotonic time for the wall clock's (perf cannot record on the wall clock)."""
    return (time.time() - time.monotonic()) * 1000


# The fields of `perf script` that the analysis reads: of the switches and wake-ups, of the samples.
SWITCH_FIELDS = "comm,tid,time,event,trace,ip,sym"
SAMPLE_FIELDS = "tid,time,period,event,ip,sym,dso"


def script_lines(path, fields):
    """The lines of `perf script` for a recording, as perf gives them."""
    proc = subprocess.Popen(["perf", "script", "-i", path, "-F", fields],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    yield from proc.stdout
    proc.wait()


def _events(lines, offset_ms):
    """(wall_ms, event, waker_tid, waker_comm, fields, frames) from `perf script` text (SWITCH_FIELDS), in
    time order."""
    current = None
    for line in lines:
        m = _HEAD.match(line)
        if m:
            if current:
                yield current
            fields = dict(_FIELD.findall(m.group(5).replace(" ==> ", " ")))
            current = (float(m.group(3)) * 1000 + offset_ms, m.group(4), int(m.group(2)), m.group(1), fields, [])
        elif current and line.strip():
            parts = line.split(None, 1)
            if len(parts) == 2 and not parts[1].startswith("["):
                current[5].append(parts[1].split("+")[0].strip())
    if current:
        yield current


def off_times(lines, tids, offset_ms):
    """For each thread: its times off the processor, (left_ms, woken_ms or None, back_ms, blocked_in, woken_by),
    from `perf script` text of the switches and wake-ups (SWITCH_FIELDS)."""
    out = {t: [] for t in tids}
    gone = {}
    for t, kind, tid, comm, fields, frames in _events(lines, offset_ms):
        if kind == "sched_switch":
            prev, nxt = int(fields.get("prev_pid", -1)), int(fields.get("next_pid", -1))
            if prev in out:
                state = fields.get("prev_state", "?")
                gone[prev] = [t, None, "preempted" if state.startswith("R") else _what(frames), ""]
            if nxt in out and nxt in gone:
                left, woken, blocked, by = gone.pop(nxt)
                out[nxt].append((left, woken, t, blocked, by))
        elif kind == "sched_waking":
            target = int(fields.get("pid", -1))
            if target in gone and gone[target][1] is None:
                gone[target][1] = t
                gone[target][3] = f"{comm} [{tid}] in {_what(frames)}"
    return out


def describe(offs, start, end, at_least_ms=2.0):
    """What one thread's times off the processor across [start, end] were, longest first."""
    across = [o for o in offs if o[0] < end and o[2] > start and o[2] - o[0] >= at_least_ms]
    across.sort(key=lambda o: o[0] - o[2])
    parts = []
    for left, woken, back, blocked, by in across[:2]:
        if woken is None or blocked == "preempted":
            parts.append(f"off {back - left:.1f} ms, {blocked}, waiting for a processor")
        else:
            parts.append(f"off {back - left:.1f} ms: {woken - left:.1f} ms in {blocked}, woken by {by}, then "
                         f"{back - woken:.1f} ms for a processor")
    return parts


def worst(offs, start, end):
    """The longest time off the processor across [start, end] that was not the thread's own idle poll, as a
    (ms, what) pair, or None."""
    best = None
    for left, woken, back, blocked, by in offs:
        if left < end and back > start and blocked not in ("poll", "epoll"):
            ms = min(back, end) - max(left, start)
            if not best or ms > best[0]:
                best = (ms, blocked)
    return best


def profile(tids, seconds, out):
    """Samples where these threads spend the processor (1 kHz, no call chains: the library and the function
    on top), on the monotonic clock."""
    return subprocess.Popen(["perf", "record", "-q", "-F", "997", "-k", "CLOCK_MONOTONIC", "-o", out,
                             "-t", ",".join(str(t) for t in tids), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


_SAMPLE = re.compile(r"^\s*(\d+)\s+(\d+\.\d+):\s+\d+\s+\S+:\S*\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")


def samples(lines, offset_ms):
    """(wall_ms, tid, function, library) of each sample, in time order, from `perf script` text of the
    samples (SAMPLE_FIELDS)."""
    out = []
    for line in lines:
        m = _SAMPLE.match(line)
        if m:
            out.append((float(m.group(2)) * 1000 + offset_ms, int(m.group(1)), m.group(3),
                        os.path.basename(m.group(4))))
    return out


def on_cpu(found, tid, start, end, top=3):
    """How many of one thread's samples (about one a millisecond on the processor) fall in [start, end], and
    the libraries (the kernel's and libc's functions by name) most of them were in, most first."""
    by = {}
    for t, who, fn, lib in found:
        if who == tid and start <= t <= end:
            key = lib if lib not in ("[kernel.kallsyms]", "libc.so.6") else f"{lib} {fn}"
            by[key] = by.get(key, 0) + 1
    return sum(by.values()), sorted(by.items(), key=lambda kv: -kv[1])[:top]
