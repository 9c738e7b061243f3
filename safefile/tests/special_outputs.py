"""Outputs that are not regular files, for the tools' tests: a FIFO read from the moment it is
made (or only a while after the tool has started), a link to one, /dev/stdout, device nodes of the
test's own (the null and the full device; only root may make them), FIFOs that no process reads or
whose reader takes nothing, the rename that swaps a link in on the way into place
(swap_on_rename.c, preloaded through TM_SWAP_PRELOAD), and standard outputs that lose what is
written to them (the full device, a pipe whose reader went, a full file system). And the ordinary
user: a read-only file of theirs, written by a writer that runs as them."""
import os
import select
import signal
import stat
import subprocess
import threading
import time

SWAPPED = "another process put a file of its own in its place as it was renamed"
NULL, FULL = 3, 7
NOBODY = 65534


class FifoReader:
    """A FIFO at path, read on a thread until a writer has opened and closed it (or a minute has
    passed, or the FIFO was replaced). With `late`, the reader opens it only that many seconds
    after it was made, so a writer that opens it first must wait for its reader."""

    def __init__(self, path, late=0):
        self.path = path
        os.mkfifo(path)
        self.late = late
        self.fd = -1
        if not late:
            self._open()
        self.data = b""
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _open(self):
        # Not waiting for a writer; poll reports the hang-up only once one has come and gone.
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def _read(self):
        if self.late:
            time.sleep(self.late)
            self._open()
        poll = select.poll()
        poll.register(self.fd, select.POLLIN)
        made = os.fstat(self.fd).st_ino
        until = time.monotonic() + 60
        while time.monotonic() < until:
            # A writer that replaced the FIFO instead of opening it will never come.
            try:
                if os.lstat(self.path).st_ino != made:
                    return
            except FileNotFoundError:
                return
            events = poll.poll(50)
            if not events:
                continue
            block = os.read(self.fd, 1 << 16)
            if block:
                self.data += block
            elif events[0][1] & select.POLLHUP:
                return

    def finish(self):
        self.thread.join()
        os.close(self.fd)
        return self.data


class StalledFifo:
    """A FIFO that no process reads (idle False) or whose reader takes nothing (idle True; filled
    by a writer of the test's own first, so that the next write must wait for room). A writer that
    would wait for it for ever is let go after `patience` seconds: the FIFO is then read until every
    writer has gone, and `rescued` says that it had to (the test's failure instead of a hang)."""

    def __init__(self, path, idle=False, patience=20):
        self.path = path
        os.mkfifo(path)
        self.read_fd = self.fill_fd = -1
        if idle:
            self.read_fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            self.fill_fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            try:
                while True:
                    os.write(self.fill_fd, b"x" * 4096)
            except BlockingIOError:
                pass
        self.rescued = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._watch, args=(patience,))
        self.thread.start()

    def _watch(self, patience):
        if self.stop.wait(patience):
            return
        self.rescued = True
        if self.fill_fd >= 0:
            os.close(self.fill_fd)
            self.fill_fd = -1
        if self.read_fd < 0:
            self.read_fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        seen = False
        until = time.monotonic() + 120
        while not self.stop.is_set() and time.monotonic() < until:
            try:
                block = os.read(self.read_fd, 1 << 16)
            except BlockingIOError:
                block = None
            if block:
                seen = True
            elif block == b"" and seen:
                return  # every writer has gone
            else:
                time.sleep(0.005)

    def close(self):
        self.stop.set()
        self.thread.join()
        for fd in (self.fill_fd, self.read_fd):
            if fd >= 0:
                os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def become_nobody():
    """In a child about to run a writer: the unprivileged user nobody (group nogroup, no
    supplementary groups)."""
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def status_as_nobody(step):
    """Runs step() in a forked child that has become nobody; its result (an int) is the child's
    exit status, which this returns. For writers called in-process (ctypes)."""
    pid = os.fork()
    if pid == 0:
        status = 99
        try:
            become_nobody()
            status = step()
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def check_read_only_refused(test, folder, name, write, reason="Permission denied", check=None, mode=0o444):
    """What a writer does to a read-only file (mode 444, or `mode`) of an ordinary user's own in a
    folder of theirs: folder is made for nobody inside its parent (the test's own folder, which is
    opened to everyone's search, 755). write(path, nobody) runs the writer with its output at path
    (as nobody when `nobody`) and returns (succeeded, text). As nobody it must fail, saying `reason`
    when that is given, and leave the file as it was; as root, whose own open would write it, it
    replaces the file, which keeps its mode, and check(path) looks at it. Nothing is left beside
    it."""
    if os.geteuid() != 0:
        test.skipTest("dropping to an ordinary user needs root")
    os.chmod(os.path.dirname(folder), 0o755)
    os.makedirs(folder)
    os.chown(folder, NOBODY, NOBODY)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(b"precious")
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, mode)
    ok, text = write(path, True)
    test.assertFalse(ok, "an ordinary user's writer replaced a read-only file: " + text)
    if reason:
        test.assertIn(reason, text)
    with open(path, "rb") as f:
        test.assertEqual(b"precious", f.read())
    test.assertEqual(mode, stat.S_IMODE(os.stat(path).st_mode))
    test.assertEqual([name], os.listdir(folder))
    ok, text = write(path, False)
    test.assertTrue(ok, "root: " + text)
    with open(path, "rb") as f:
        test.assertNotEqual(b"precious", f.read())
    test.assertEqual(mode, stat.S_IMODE(os.stat(path).st_mode))
    test.assertEqual([name], os.listdir(folder))
    if check:
        check(path)


def make_device(path, minor):
    """The character device (1, minor) at path; False when this process may not make one."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        return True
    except PermissionError:
        return False


def is_device(path, minor):
    st = os.stat(path)
    return stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, minor)


def check_written_in_place(test, folder, run, check, stdout_check=True):
    """Runs the tool into every kind of output that is not a regular file. run(path) runs it with
    its output at path and returns its CompletedProcess (bytes); check(data, what) asserts that
    data is a complete output. A FIFO's reader (also one that comes after the tool has started)
    and /dev/stdout get the whole output, the null device takes it, the full device fails the run
    with the system's reason, and every node stays what it was, with nothing left beside it."""
    os.makedirs(folder, exist_ok=True)
    made = set()
    # A command-line program waits for its reader, as any program does ("late": the reader comes
    # half a second after the tool has started).
    for name in ("fifo", "link", "late"):
        reader = FifoReader(os.path.join(folder, name + ".fifo"), late=0.5 if name == "late" else 0)
        target = reader.path
        if name == "link":
            target = os.path.join(folder, name)
            os.symlink(name + ".fifo", target)
        r = run(target)
        data = reader.finish()
        test.assertEqual(0, r.returncode, (name, r.stdout, r.stderr))
        check(data, name)
        test.assertTrue(stat.S_ISFIFO(os.stat(reader.path).st_mode), name)
        test.assertEqual(name == "link", os.path.islink(target), name)
        made |= {os.path.basename(target), os.path.basename(reader.path)}
    if stdout_check:
        r = run("/dev/stdout")
        test.assertEqual(0, r.returncode, ("/dev/stdout", r.stderr))
        check(r.stdout, "/dev/stdout")
    null, full = os.path.join(folder, "null"), os.path.join(folder, "full")
    if make_device(null, NULL) and make_device(full, FULL):
        made |= {"null", "full"}
        r = run(null)
        test.assertEqual(0, r.returncode, ("null", r.stdout, r.stderr))
        r = run(full)
        test.assertNotEqual(0, r.returncode, "full")
        test.assertIn(b"No space left on device", r.stdout + r.stderr)
        test.assertTrue(is_device(null, NULL))
        test.assertTrue(is_device(full, FULL))
    else:
        print("device nodes need root: only the FIFOs and /dev/stdout were tried")
    test.assertEqual(made, set(os.listdir(folder)))


def check_swap_is_explained(test, folder, run, output_name, expected):
    """Runs the tool with its output at folder/output_name while the preloaded rename swaps a link
    to a victim in for the new file on its way into place: the run fails with `expected` (the
    tool's line, holding safefile's explanation), the victim is untouched and nothing is left
    beside the output but the swapped link."""
    preload = os.environ.get("TM_SWAP_PRELOAD")
    if not preload:
        test.skipTest("TM_SWAP_PRELOAD not set")
    os.makedirs(folder, exist_ok=True)
    victim = os.path.join(folder, "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    env = dict(os.environ, LD_PRELOAD=preload, SAFEFILE_SWAP_VICTIM=victim,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    out = os.path.join(folder, output_name)
    r = run(out, env)
    test.assertNotEqual(0, r.returncode, r.stdout + r.stderr)
    test.assertIn(expected, r.stdout + r.stderr)
    test.assertIn(SWAPPED, expected)
    test.assertTrue(os.path.islink(out))
    with open(victim, "rb") as f:
        test.assertEqual(b"precious", f.read())
    test.assertEqual({"victim", output_name}, set(os.listdir(folder)))


def check_lost_standard_output(test, program, cases):
    """Runs each case (what, argv, status) with its standard output on the full device and on a
    pipe whose reader went: each run that writes there fails with `status` and says why on the
    standard error. With SIGPIPE left as it is, the pipe kills the run, as it does any program."""
    said = program + ": cannot write standard output: "
    for what, argv, status in cases:
        with open("/dev/full", "wb") as full:
            r = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
        test.assertEqual(status, r.returncode, (what, "/dev/full", r.stderr))
        test.assertTrue(r.stderr.endswith(said + "No space left on device\n"), (what, r.stderr))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120)
            test.assertEqual(-signal.SIGPIPE, r.returncode, (what, r.stderr))
            r = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120,
                               preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            test.assertEqual(status, r.returncode, (what, "EPIPE", r.stderr))
            test.assertIn(said + "Broken pipe\n", r.stderr, what)
        finally:
            os.close(write_end)


def check_standard_output_on_a_full_disk(test, folder, program, cases):
    """Runs each case (what, argv, status) with its standard output sent to a file on a small file
    system that is already full, in a mount namespace of its own: the run fails with `status` and
    says why. Needs root; skipped otherwise, with the reason."""
    os.makedirs(folder, exist_ok=True)
    script = ('d=$1; shift; mount -t tmpfs -o size=64k tmpfs "$d" || exit 77; '
              'cat /dev/zero > "$d/fill" 2>/dev/null; exec "$@" > "$d/out"')
    for what, argv, status in cases:
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", folder, *argv],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
        if r.returncode == 77 or "unshare failed" in r.stderr or "Operation not permitted" in r.stderr:
            test.skipTest("cannot mount a small file system here: " + r.stderr.strip())
        test.assertEqual(status, r.returncode, (what, r.stderr))
        test.assertIn(program + ": cannot write standard output: No space left on device\n", r.stderr, what)
