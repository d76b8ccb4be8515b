"""End-to-end scenarios: each starts the real service in a fresh sandbox, drives devices and
interfaces the way a host would see them, and checks whole log lines, the commands the service
ran, the anchor file, the host-side addresses and the bytes each device received."""

import os
import re
import signal
import subprocess
import sys
import threading
import time
import traceback

import wire
from sandbox import (ANCHOR_FILE, DEFAULT_DNS_SERVERS, LOG_FILE, LOG_LIMIT, SKIP, Sandbox,
                     SandboxError, parse_log, run, write_file)

PROVISIONER = "dazovo_usbd::device_ip_provisioner"
SERVICE = "dazovo_usbd"

ROUTE = ["/sbin/route", "-n", "get", "default"]
SYSCTL = ["/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=1"]
PF_ENABLE = ["/sbin/pfctl", "-E"]
PF_FLUSH = ["/sbin/pfctl", "-a", "com.apple/vizive-zezo", "-F", "nat"]
PF_LOAD = ["/sbin/pfctl", "-a", "com.apple/vizive-zezo", "-N", "-f", ANCHOR_FILE]
FULL_SYNC = [ROUTE, SYSCTL, PF_ENABLE, PF_FLUSH, PF_LOAD]

SUCCESS_RESPONSE = "Usb(ProvisionNetwork(UsbProvisionNetworkResponse))"

STARTUP_LINES = [
    ("INFO", SERVICE, "starting USB network watcher"),
    ("INFO", SERVICE, "selector config: kiv4 vid=0x05c6 pid=0x901d"),
    ("INFO", SERVICE, "sharing config: upstream=auto preferred_downstream_start=172.31.255.252/30"),
]


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


def succeeded_line(serial, interface):
    return (f"USB bootstrap probe succeeded for device {serial} on {interface} "
            f"(remote=[fe80::1%{interface}]:9999, response={SUCCESS_RESPONSE})")


def nat_line(upstream, network):
    return f"nat on {upstream} from {network} to any -> ({upstream})\n"


class Context:
    def __init__(self, binary, simulator, refusal_shim=None, sanitized=False,
                 thread_sanitized=False):
        self.binary = binary
        self.simulator = simulator
        self.refusal_shim = refusal_shim
        self.sanitized = sanitized
        self.thread_sanitized = thread_sanitized
        self.sandbox = None
        self.service = None

    def refusing(self, *calls):
        """The environment that makes the service's `calls` fail (see e2e/refusal_shim.cpp)."""
        if self.refusal_shim is None:
            raise SandboxError("this scenario needs --refusal-shim")
        return {"LD_PRELOAD": self.refusal_shim, "VIZIVE_E2E_REFUSE": ",".join(calls)}

    def require_pipes(self):
        """Skips a scenario that leaves the service without pipes under a sanitized binary. UBSan
        checks an object's dynamic type by reading a vtable that it meets for the first time
        through a pipe; when no pipe can be made it reports a bad object and aborts, and no
        suppression applies to an object whose type it could not read. The g++ build runs them."""
        if self.sanitized:
            raise Skipped("UBSan's dynamic type check needs pipes, which this scenario denies the "
                          "service")

    def make_sandbox(self, **kwargs):
        self.sandbox = Sandbox(**kwargs)
        self.sandbox.setup()
        return self.sandbox

    def add_device(self, serial, behaviour="success", **kwargs):
        return self.sandbox.add_device(serial, behaviour, simulator=self.simulator, **kwargs)

    def start_service(self, **kwargs):
        env = {k: v for k, v in os.environ.items()
               if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")}
        env.update(kwargs.pop("env", {}))
        self.service = self.sandbox.start_service(self.binary, env=env, **kwargs)
        return self.service

    def dump(self):
        if self.service is not None and self.service.records:
            print("--- service log")
            for record in self.service.snapshot():
                print(f"  {record.raw}")
        if self.sandbox is not None:
            self.sandbox.dump()


def commands(sandbox):
    return [c.argv for c in sandbox.commands()]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def expect_no_errors(records):
    bad = [r.raw for r in records if r.level in ("ERROR", "WARN") or r.level is None]
    expect(not bad, f"unexpected ERROR/WARN or unformatted lines: {bad}")


def wait_started(service):
    """Waits for the start-up lines and for the first snapshot to be evaluated."""
    position, _ = service.wait_for_message("starting USB network watcher", level="INFO",
                                           target=SERVICE)
    service.wait_for(lambda r: True, 20, start=position + 2, what="the start-up lines")
    records = service.snapshot()
    expect_equal([(r.level, r.target, r.message) for r in records[position:position + 3]],
                 STARTUP_LINES, "start-up lines")
    # The host is never without interfaces (lo), so the watcher's first call evaluates a snapshot.
    service.wait_for_message("no matching interface found", level="DEBUG", target=SERVICE)


def interrupt_and_wait(service):
    mark = len(service.snapshot())
    service.interrupt()
    status = service.wait()
    expect_equal(status, 0, "exit status after SIGINT")
    return mark


# --- scenarios -------------------------------------------------------------------------------------


def one_device(ctx):
    """One device plugged in while the service runs: planned, host side addressed, NAT anchor
    written and loaded, the device told its address, and a clean shutdown."""
    sandbox = ctx.make_sandbox(upstream="eth0")
    service = ctx.start_service()
    wait_started(service)
    start = len(service.snapshot())

    device = ctx.add_device("0000000a")
    service.wait_for_message(succeeded_line("0000000a", "kiv1"), level="INFO", target=PROVISIONER,
                             start=start)
    service.wait_quiet(1.0)
    records = service.snapshot()

    matched = [r.message for r in records if r.message.startswith("matched interface: ")]
    expect(matched, "no matched interface line")
    expect(all(m.startswith("matched interface: device=0000000a name='kiv1' "
                            "network=172.31.255.212/30 host=172.31.255.213/30 "
                            "device_ip=172.31.255.214 ips=[") for m in matched),
           f"matched interface lines: {matched}")
    expect_equal(sandbox.ipv4_addresses("kiv1"), ["172.31.255.213/30"], "IPv4 addresses of kiv1")
    expect_equal(sandbox.anchor_text(), nat_line("eth0", "172.31.255.212/30"), ANCHOR_FILE)

    ran = commands(sandbox)
    expect_equal(ran[:5], FULL_SYNC, "the first commands")
    expect(all(c == ROUTE for c in ran[5:]), f"commands after the first sync: {ran[5:]}")

    expected = wire.provision_request("172.31.255.214", 30, "172.31.255.213", DEFAULT_DNS_SERVERS)
    # Independently of the encoder: the envelope the device must see, byte for byte.
    expect_equal(expected.hex(" ").upper(),
                 "29 31 05 2F 05 05 06 AC 1F FF D6 04 1E 05 05 06 AC 1F FF D5 05 07 05 05 06 C0 "
                 "00 02 35 01 14 09 12 05 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 53",
                 "expected request bytes")
    expect_equal(device.request_contents(), [expected], "requests received by the device")
    expect_equal(sum(1 for r in records if r.message == succeeded_line("0000000a", "kiv1")), 1,
                 "success lines")
    expect_no_errors(records)
    expect(not any("\x1b" in r.raw for r in records), "escape sequences on a standard error "
           "that is not a terminal")

    before = len(ran)
    interrupt_and_wait(service)
    after = commands(sandbox)[before:]
    expect(after and after[-1] == PF_FLUSH, f"commands at shutdown: {after}")
    expect(all(c == ROUTE for c in after[:-1]), f"commands at shutdown: {after}")
    expect_no_errors(service.snapshot())


FALLBACK_DNS_SERVERS = ["1.1.1.1", "8.8.8.8"]


def two_devices(ctx):
    """Two devices present at start, then one unplugged, then the other. The host's only name
    server is a local resolver, so the devices get the fallback servers."""
    sandbox = ctx.make_sandbox(upstream="en7",
                               resolv_conf="nameserver 127.0.0.53\noptions edns0 trust-ad\n")
    # The device on the lower interface index has the higher serial and the higher USB port, so
    # only the interface index puts the links in the order kiv1, kiv2.
    first = ctx.add_device("0000000b", index=11, port=3)   # kiv1: 172.31.255.208/30
    second = ctx.add_device("0000000a", index=12, port=2)  # kiv2: 172.31.255.212/30
    plan = {
        "kiv1": ("0000000b", "172.31.255.208/30", "172.31.255.209", "172.31.255.210"),
        "kiv2": ("0000000a", "172.31.255.212/30", "172.31.255.213", "172.31.255.214"),
    }
    by_index = sorted(plan, key=sandbox.interface_index)
    expect_equal(by_index, ["kiv1", "kiv2"], "interface index order")

    service = ctx.start_service()
    for name, (serial, *_rest) in plan.items():
        service.wait_for_message(succeeded_line(serial, name), level="INFO", target=PROVISIONER)
    service.wait_quiet(1.0)

    expect_equal(sandbox.anchor_text(), "".join(nat_line("en7", plan[n][1]) for n in by_index),
                 ANCHOR_FILE)
    ran = commands(sandbox)
    expect_equal(ran[:5], FULL_SYNC, "the first commands")
    expect(all(c == ROUTE for c in ran[5:]), f"commands after the first sync: {ran[5:]}")
    for device, name in ((first, "kiv1"), (second, "kiv2")):
        serial, _network, host, device_ip = plan[name]
        expect_equal(sandbox.ipv4_addresses(name), [f"{host}/30"], f"IPv4 addresses of {name}")
        expect_equal(device.request_contents(),
                     [wire.provision_request(device_ip, 30, host, FALLBACK_DNS_SERVERS)],
                     f"requests received by device {serial}")
    expect_no_errors(service.snapshot())

    # Unplug the first; the second keeps its subnet and is not provisioned again.
    log_mark, command_mark = len(service.snapshot()), len(commands(sandbox))
    first.unplug()
    service.wait_for_message("device IP already provisioned for 0000000a on kiv2", level="DEBUG",
                             target=SERVICE, start=log_mark)
    service.wait_quiet(1.0)
    expect_equal(sandbox.anchor_text(), nat_line("en7", "172.31.255.212/30"), ANCHOR_FILE)
    ran = commands(sandbox)[command_mark:]
    expect_equal(ran[:5], FULL_SYNC, "commands after the first unplug")
    expect(all(c == ROUTE for c in ran[5:]), f"commands after the first unplug: {ran[5:]}")
    later = service.snapshot()[log_mark:]
    expect(not any("USB bootstrap probe" in r.message for r in later),
           f"provisioning after the first unplug: {[r.raw for r in later]}")
    expect_equal(len(second.request_contents()), 1, "requests received by the kept device")
    expect_equal(sandbox.ipv4_addresses("kiv2"), ["172.31.255.213/30"], "IPv4 addresses of kiv2")

    # Unplug the last one: sharing is disabled.
    log_mark, command_mark = len(service.snapshot()), len(commands(sandbox))
    second.unplug()
    service.wait_for_message("no KIV4 interfaces remain; disabling internet sharing",
                             level="INFO", target=SERVICE, start=log_mark)
    wait_until(lambda: PF_FLUSH in commands(sandbox)[command_mark:], 10, "the flush")
    service.wait_quiet(1.0)
    expect_equal(commands(sandbox)[command_mark:], [PF_FLUSH], "commands after the last unplug")
    expect_equal(sum(1 for r in service.snapshot()[log_mark:]
                     if r.message == "no KIV4 interfaces remain; disabling internet sharing"), 1,
                 "sharing disabled lines")

    command_mark = len(commands(sandbox))
    interrupt_and_wait(service)
    expect_equal(commands(sandbox)[command_mark:], [PF_FLUSH], "commands at shutdown")
    expect_no_errors(service.snapshot())


# Seen with clang 14: a thread joining another frees the joined thread's memory while holding a
# lock of ThreadSanitizer's runtime; a signal with a handler arriving just then has its handler run
# at once, which takes the same lock, and the process hangs for good. The service keeps SIGINT
# handled until it exits, so SIGINTs sent through its shutdown (where the runtime's threads are
# joined) can reach that point. The g++ and ASan+UBSan builds run those steps.
TSAN_SIGNAL_DEADLOCK = ("ThreadSanitizer's runtime deadlocks when a handled signal arrives while a "
                        "thread join frees memory, which SIGINTs sent through the shutdown reach")


def sigint(ctx):
    """SIGINT before any device: an orderly shutdown that flushes the anchor once, status 0.
    Further SIGINTs, sent every few milliseconds until the process has ended, change nothing
    (not sent to a ThreadSanitizer build: see TSAN_SIGNAL_DEADLOCK)."""
    sandbox = ctx.make_sandbox()
    service = ctx.start_service()
    wait_started(service)
    service.wait_quiet(0.5)
    mark = len(service.snapshot())
    service.interrupt()
    while not ctx.thread_sanitized and service.process.poll() is None:
        service.signal(signal.SIGINT)
        time.sleep(0.002)
    expect_equal(service.wait(), 0, "exit status after SIGINT")
    records = service.snapshot()
    messages = [(r.level, r.target, r.message) for r in records[mark:]]
    ctrl_c = (("INFO", SERVICE, "received ctrl-c; shutting down vizive-zezo"))
    shutting_down = ("INFO", SERVICE, "shutting down vizive-zezo")
    expect_equal(messages.count(ctrl_c), 1, "ctrl-c lines")
    expect(shutting_down in messages, f"no shutdown line in {messages}")
    expect(messages.index(ctrl_c) < messages.index(shutting_down), f"order of {messages}")
    expect_equal(commands(sandbox), [PF_FLUSH], "commands")
    expect_no_errors(records)
    expect_equal(service.stdout, b"", "standard output")


STORM_STARTS = 100


def sigint_storm(ctx):
    """SIGINT sent without pause from the first wait until the process has ended, over many
    starts: a further SIGINT never ends the process by itself at any point of the shutdown, so
    every start ends with status 0, one ctrl-c line and one flush of the anchor."""
    if ctx.thread_sanitized:
        raise Skipped(TSAN_SIGNAL_DEADLOCK)
    sandbox = ctx.make_sandbox()
    ctrl_c = ("INFO", SERVICE, "received ctrl-c; shutting down vizive-zezo")
    for start in range(1, STORM_STARTS + 1):
        service = ctx.start_service()
        wait_started(service)
        mark = len(service.snapshot())
        service.interrupt()
        while service.process.poll() is None:
            service.signal(signal.SIGINT)
        what = f"in start {start} of {STORM_STARTS}"
        expect_equal(service.wait(), 0, f"exit status {what}")
        records = service.snapshot()
        messages = [(r.level, r.target, r.message) for r in records[mark:]]
        expect_equal(messages.count(ctrl_c), 1, f"ctrl-c lines {what}")
        expect(("INFO", SERVICE, "shutting down vizive-zezo") in messages,
               f"no shutdown line {what}: {messages}")
        expect_no_errors(records)
        expect_equal(commands(sandbox), [PF_FLUSH] * start, f"commands {what}")


def sigterm(ctx):
    """SIGTERM ends the process by the signal, without any teardown."""
    sandbox = ctx.make_sandbox()
    service = ctx.start_service()
    wait_started(service)
    ctx.add_device("0000000a")
    service.wait_for_message(succeeded_line("0000000a", "kiv1"), level="INFO", target=PROVISIONER)
    service.wait_quiet(1.0)
    before = commands(sandbox)
    mark = len(service.snapshot())
    service.signal(signal.SIGTERM)
    status = service.wait()
    expect_equal(status, -signal.SIGTERM, "status (negative: ended by that signal)")
    # Give a teardown that should not happen the time to show itself.
    time.sleep(0.5)
    expect_equal(commands(sandbox), before, "commands after SIGTERM")
    expect_equal(service.snapshot()[mark:], [], "log lines after SIGTERM")
    expect_equal(sandbox.anchor_text(), nat_line("eth0", "172.31.255.212/30"), ANCHOR_FILE)
    expect_equal(sandbox.ipv4_addresses("kiv1"), ["172.31.255.213/30"], "IPv4 addresses of kiv1")


def default_filter(ctx):
    """Without RUST_LOG the service logs at INFO and above only."""
    ctx.make_sandbox()
    service = ctx.start_service(rust_log=None)
    service.wait_for_message("sharing config: upstream=auto "
                             "preferred_downstream_start=172.31.255.252/30")
    ctx.add_device("0000000a")
    service.wait_for_message(succeeded_line("0000000a", "kiv1"), level="INFO", target=PROVISIONER)
    service.wait_quiet(1.0)
    interrupt_and_wait(service)
    records = service.snapshot()
    expect_equal({r.level for r in records}, {"INFO"}, "levels logged")
    matched = "matched interface: device=0000000a name='kiv1' network=172.31.255.212/30 "
    first_match = next(i for i, r in enumerate(records) if r.message.startswith(matched))
    success = next(i for i, r in enumerate(records)
                   if r.message == succeeded_line("0000000a", "kiv1"))
    expect(first_match < success, "the success line came before the link was matched")
    # Every interface event that shows the link logs its match; the rest is fixed.
    expect_equal([r.message for r in records if not r.message.startswith(matched)], [
        "starting USB network watcher",
        "selector config: kiv4 vid=0x05c6 pid=0x901d",
        "sharing config: upstream=auto preferred_downstream_start=172.31.255.252/30",
        succeeded_line("0000000a", "kiv1"),
        "received ctrl-c; shutting down vizive-zezo",
        "shutting down vizive-zezo",
    ], "INFO lines besides the matches")


def read_log_files():
    texts = []
    for path in (LOG_FILE + ".1", LOG_FILE):
        try:
            with open(path, "rb") as f:
                texts.append(f.read())
        except FileNotFoundError:
            texts.append(b"")
    return texts


def service_mode_log(ctx):
    """Service mode logs to /var/log/vizive-zezo.log, first line first; a restart appends."""
    ctx.make_sandbox()
    expect(not os.path.exists(LOG_FILE), "the log file exists before the first start")
    runs = []
    for run_number in (1, 2):
        service = ctx.start_service(service_mode=True)

        def evaluated_first_snapshot():
            # This run's own lines: until its first line is written, the last part is the last run's.
            runs_logged = read_log_files()[1].split(b"service logging to")[1:]
            return len(runs_logged) == run_number and b"no matching interface found" in runs_logged[-1]

        wait_until(evaluated_first_snapshot, 20, f"run {run_number} to evaluate its first snapshot")
        interrupt_and_wait(service)
        expect_equal(service.snapshot(), [], "lines on standard error")
        expect_equal(service.stdout, b"", "standard output")
        with open(LOG_FILE, "rb") as f:
            runs.append(f.read())

    first, both = runs
    expect(both.startswith(first), "the second run did not append to the first run's file")
    for text, what in ((first, "first run"), (both[len(first):], "second run")):
        expect(b"\x1b" not in text, f"escape sequences in the {what}'s lines")
        records = parse_log(text.decode())
        expect_equal((records[0].level, records[0].target, records[0].message),
                     ("INFO", SERVICE, "service logging to /var/log/vizive-zezo.log"),
                     f"the {what}'s first line")
        messages = [r.message for r in records]
        expect("received ctrl-c; shutting down vizive-zezo" in messages,
               f"no ctrl-c line in the {what}")
        expect("--- interface event ---" in messages, f"no DEBUG lines in the {what}")
        expect_no_errors(records)
    expect(not os.path.exists(LOG_FILE + ".1"), "rotated although the limit was not reached")


def log_directory_failure(ctx):
    """Service mode whose log directory cannot be created: status 1 and the report, whose cause is
    the error of the directory's creation itself; nothing run."""
    ctx.make_sandbox()
    cases = [
        # A read-only, empty /var hides /var/log, so creating it fails with EROFS.
        ("ro", False, "Read-only file system (os error 30)"),
        # A regular file where the directory should be.
        ("rw", True, "File exists (os error 17)"),
    ]
    for options, file_in_the_way, cause in cases:
        run("mount", "-t", "tmpfs", "-o", options, "tmpfs", "/var")
        try:
            if file_in_the_way:
                write_file("/var/log", "not a directory\n")
            service = ctx.start_service(service_mode=True)
            status = service.wait()
        finally:
            run("umount", "/var")
        expect_equal(status, 1, f"exit status ({cause})")
        expect_equal([r.raw for r in service.snapshot()], [
            "Error: failed to create vizive-zezo log directory /var/log",
            "",
            "Caused by:",
            "    " + cause,
        ], "standard error")
    expect_equal(commands(ctx.sandbox), [], "commands run")


# A failed start once raced the process's end: the worker took its queue closing for a shutdown and
# flushed the anchor in about a third of the starts. Thirty starts show that race gone.
WATCHER_START_RUNS = 30


def watcher_start_failure(ctx):
    """An interface watcher that cannot start (its netlink socket refused) ends the service at once
    with status 1 and the report, and leaves the host untouched: no teardown, no command run,
    every time."""
    sandbox = ctx.make_sandbox()
    for run_number in range(1, WATCHER_START_RUNS + 1):
        what = f"start {run_number} of {WATCHER_START_RUNS}"
        service = ctx.start_service(env=ctx.refusing("netlink-socket"))
        expect_equal(service.wait(), 1, f"exit status of {what}")
        records = service.snapshot()
        expect_equal([(r.level, r.target, r.message) for r in records[:3]], STARTUP_LINES,
                     f"log lines of {what}")
        expect_equal([r.raw for r in records[3:]], [
            "Error: failed to open the netlink event socket",
            "",
            "Caused by:",
            "    Permission denied (os error 13)",
        ], f"standard error after the log lines of {what}")
        expect_equal(commands(sandbox), [], f"commands run by {what}")
    # A command started just before the process ended would record itself late.
    time.sleep(0.5)
    expect_equal(commands(sandbox), [], "commands run")


def ctrl_c_listener_failure(ctx):
    """A SIGINT listener that cannot be set up (its pipe refused as if descriptors had run out):
    the ERROR line, then the service shuts itself down in order, teardown included, status 0."""
    ctx.require_pipes()
    sandbox = ctx.make_sandbox()
    service = ctx.start_service(env=ctx.refusing("pipe"))
    expect_equal(service.wait(), 0, "exit status")
    records = service.snapshot()
    messages = [(r.level, r.target, r.message) for r in records]
    expect(all(r.level is not None for r in records), f"unformatted lines: {records}")
    listen_error = "failed to listen for ctrl-c: Too many open files (os error 24)"
    expect_equal([m for m in messages if m[0] in ("ERROR", "WARN")],
                 [("ERROR", SERVICE, listen_error)], "ERROR and WARN lines")
    expect_equal([m for m in messages if m in STARTUP_LINES], STARTUP_LINES, "start-up lines")
    expect(("INFO", SERVICE, "shutting down vizive-zezo") in messages,
           f"no shutdown line in {messages}")
    expect(not any(m[2].startswith("received ctrl-c") for m in messages), "a ctrl-c line")
    expect_equal(commands(sandbox), [PF_FLUSH], "commands")
    expect_equal(service.stdout, b"", "standard output")


def descriptor_limits(ctx):
    """Started with very few descriptors (`ulimit -n`), the service never aborts: what cannot be
    set up is reported, the status is 1, and nothing is torn down. Beyond the standard streams
    the runtime holds three descriptors, the SIGINT listener's pipe needs two more and its
    never-dropped registration, an I/O context of its own, two or three more (Asio does without
    a timer descriptor it cannot get), so up to a limit of 9 the listener fails first ("failed to
    listen for ctrl-c"); the watcher, which needs at least four, fails in every case."""
    ctx.require_pipes()
    sandbox = ctx.make_sandbox()
    for limit in range(4, 15):
        service = ctx.start_service(descriptor_limit=limit)
        status = service.wait()
        records = service.snapshot()
        what = f"with at most {limit} descriptors"
        expect_equal(status, 1, f"exit status {what}")
        log = [r for r in records if r.level is not None]
        report = [r.raw for r in records if r.level is None]
        errors = [r.message for r in log if r.level in ("ERROR", "WARN")]
        expected_errors = (["failed to listen for ctrl-c: Too many open files (os error 24)"]
                           if limit <= 9 else [])
        expect_equal(errors, expected_errors, f"ERROR and WARN lines {what}")
        expect_equal([(r.level, r.target, r.message) for r in log if r.level == "INFO"],
                     STARTUP_LINES, f"INFO lines {what}")
        expect(len(report) >= 4 and report[0].startswith("Error: failed to ")
               and report[1:3] == ["", "Caused by:"]
               and report[-1].endswith("Too many open files (os error 24)"),
               f"the report {what}: {report}")
        expect_equal(commands(sandbox), [], f"commands run {what}")


def log_rotation(ctx):
    """A log file that starts just under the limit is rotated once it is crossed: the current
    file never exceeds the limit, and exactly one old file of exactly the limit remains."""
    sandbox = ctx.make_sandbox()
    filler_line = b"filler written before the service started, to bring the file near its limit\n"
    room = 1500
    filler = (filler_line * (LOG_LIMIT // len(filler_line)))
    filler = filler[:LOG_LIMIT - room]
    filler = filler[:filler.rfind(b"\n") + 1]
    with open(LOG_FILE, "wb") as f:
        f.write(filler)

    largest = {"size": 0}
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                largest["size"] = max(largest["size"], os.stat(LOG_FILE).st_size)
            except FileNotFoundError:
                pass
            time.sleep(0.002)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        service = ctx.start_service(service_mode=True)
        wait_until(lambda: b"no matching interface found" in b"".join(read_log_files()), 20,
                   "the first snapshot to be evaluated")
        ctx.add_device("0000000a")
        wait_until(lambda: succeeded_line("0000000a", "kiv1").encode()
                   in b"".join(read_log_files()), 30, "the device to be provisioned")
        interrupt_and_wait(service)
    finally:
        stop.set()
        sampler.join()

    old, current = read_log_files()
    expect(os.path.exists(LOG_FILE + ".1"), "no rotated file")
    expect_equal(sorted(os.listdir("/var/log")), ["vizive-zezo.log", "vizive-zezo.log.1"],
                 "files in /var/log")
    expect_equal(len(old), LOG_LIMIT, "size of vizive-zezo.log.1")
    expect(largest["size"] <= LOG_LIMIT, f"the log file grew to {largest['size']} bytes")
    expect(len(current) <= LOG_LIMIT, f"the log file holds {len(current)} bytes")
    expect(old.startswith(filler), "the earlier content was not kept at the start of the old file")
    records = parse_log((old[len(filler):] + current).decode())
    expect_equal((records[0].level, records[0].target, records[0].message),
                 ("INFO", SERVICE, "service logging to /var/log/vizive-zezo.log"),
                 "the run's first line")
    expect(any(r.message == "received ctrl-c; shutting down vizive-zezo" for r in records),
           "the run's lines did not continue in the new file")
    expect_no_errors(records)
    del sandbox


def silent_device(ctx):
    """A device that accepts connections and never answers: every attempt times out on its read,
    and after 30 seconds the worker reports the failure."""
    ctx.make_sandbox()
    service = ctx.start_service()
    wait_started(service)
    device = ctx.add_device("0000000a", behaviour="silent")
    final = ("device IP provisioning failed for kiv1 (device 0000000a): "
             "USB bootstrap API did not become available within 30 seconds")
    position, _ = service.wait_for_message(final, level="ERROR", target=SERVICE, timeout=60)
    records = service.snapshot()

    attempts = [r for r in records[:position] if r.target == PROVISIONER]
    pattern = re.compile(r"USB bootstrap probe attempt (\d+) failed for device 0000000a on kiv1: "
                         r"failed to send USB bootstrap request to 0000000a at fe80::1: (.*)")
    matches = [pattern.fullmatch(r.message) for r in attempts]
    expect(all(matches), f"unexpected provisioning lines: {[r.raw for r in attempts]}")
    expect(all(r.level == "DEBUG" for r in attempts), "attempt lines not at DEBUG")
    expect_equal([int(m.group(1)) for m in matches], list(range(1, len(matches) + 1)),
                 "attempt numbers")
    timed_out = [m for m in matches if m.group(2) ==
                 "timed out waiting for USB bootstrap response: deadline has elapsed"]
    # Before the host end's link-local address is usable the connect can fail at once; every
    # attempt that reached the device waited its 5 seconds for the reply.
    first_read = matches.index(timed_out[0]) if timed_out else len(matches)
    expect(all(m.group(2).startswith("failed to connect to USB bootstrap API at [fe80::1%")
               for m in matches[:first_read]), "attempts before the first read timeout")
    expect(all(m in timed_out for m in matches[first_read:]), "attempts after the first timeout")
    # Read timeouts of 5 s and pauses of 1 s: attempts start about 6 s apart, the one starting at
    # about 30 s still runs, and the failure is final after it.
    expect(5 <= len(timed_out) <= 6, f"{len(timed_out)} attempts reached the device")
    expected = wire.provision_request("172.31.255.214", 30, "172.31.255.213", DEFAULT_DNS_SERVERS)
    expect_equal(device.request_contents(), [expected] * len(timed_out),
                 "requests received by the device")
    expect(not any(r.message.startswith("USB bootstrap probe succeeded") for r in records),
           "a success line")
    interrupt_and_wait(service)


def rapid_changes(ctx):
    """Ten interface changes 150 ms apart each produce an update that is evaluated to the end."""
    sandbox = ctx.make_sandbox(upstream="eth0")
    # An unrelated link, the host's upstream: a veth pair whose far end lies in a namespace of its
    # own. Without IPv6 link-local addresses, only the test changes its addresses.
    run("ip", "netns", "add", "vzlan")
    run("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns", "vzlan")
    run("ip", "link", "set", "eth0", "addrgenmode", "none")
    run("ip", "link", "set", "eth0", "up")
    run("ip", "-n", "vzlan", "link", "set", "lan0", "up")
    upstream_index = sandbox.interface_index("eth0")
    service = ctx.start_service()
    wait_started(service)
    ctx.add_device("0000000a")
    service.wait_for_message(succeeded_line("0000000a", "kiv1"), level="INFO", target=PROVISIONER)
    service.wait_quiet(1.5)
    log_mark, command_mark = len(service.snapshot()), len(commands(sandbox))

    # The watcher reads the interface list once per batch of routing messages, so changes that
    # fall into one batch may make one update (an address added and removed again before the read
    # makes none). The changes come 150 ms apart, and never before the watcher has reported the
    # one before, so each is read on its own even on a loaded machine.
    record = "[IpRecord { ip: 198.51.100.10, prefix_len: 24 }]"
    position = log_mark
    for change in range(10):
        started = time.monotonic()
        adding = change % 2 == 0
        run("ip", "addr", "add" if adding else "del", "198.51.100.10/24", "dev", "eth0")
        reported = ("  ips added: " if adding else "  ips removed: ") + record
        position, _ = service.wait_for_message(reported, start=position, target=SERVICE)
        position += 1
        time.sleep(max(0.0, 0.15 - (time.monotonic() - started)))

    provisioned = "device IP already provisioned for 0000000a on kiv1"
    wait_until(lambda: sum(1 for r in service.snapshot()[log_mark:]
                           if r.message == provisioned) >= 10, 20, "ten evaluated updates")
    service.wait_quiet(1.0)
    records = service.snapshot()[log_mark:]
    messages = [r.message for r in records]
    expect_equal(messages.count("--- interface event ---"), 10, "interface events")
    outcomes = [m for m in messages if m.startswith("matched interface: ")
                or m == "no matching interface found"]
    expect_equal(len(outcomes), 10, "selector outcomes")
    expect(all(m.startswith("matched interface: device=0000000a name='kiv1' "
                            "network=172.31.255.212/30 ") for m in outcomes),
           f"selector outcomes: {outcomes}")
    expect_equal(messages.count(provisioned), 10, "evaluations that reached the worker")
    changes = [m for m in messages if m.startswith("change: ") or m.startswith("  ")]
    expected_changes = []
    for change in range(10):
        expected_changes.append(f"change: modified eth0 (index {upstream_index})")
        expected_changes.append(("  ips added: " if change % 2 == 0 else "  ips removed: ") + record)
    expect_equal(changes, expected_changes, "change lines")
    # The watcher callback, the selector task and the worker run concurrently, so their lines of
    # consecutive updates may interleave; but the k-th outcome follows the k-th event, and the
    # worker's k-th handling follows the k-th outcome.
    seen = {"event": 0, "outcome": 0, "worker": 0}
    for m in messages:
        if m == "--- interface event ---":
            seen["event"] += 1
        elif m.startswith("matched interface: "):
            seen["outcome"] += 1
        elif m == provisioned:
            seen["worker"] += 1
        expect(seen["event"] >= seen["outcome"] >= seen["worker"],
               f"an outcome before its event, or a worker line before its outcome: {seen}")
    expect_equal(commands(sandbox)[command_mark:], [ROUTE] * 10, "commands during the changes")
    expect_no_errors(records)
    interrupt_and_wait(service)


SCENARIOS = {f.__name__: f for f in (one_device, two_devices, sigint, sigint_storm, sigterm,
                                     default_filter, service_mode_log, log_directory_failure,
                                     watcher_start_failure, ctrl_c_listener_failure,
                                     descriptor_limits, log_rotation, silent_device,
                                     rapid_changes)}


def run_scenario(name, binary, simulator, refusal_shim=None, sanitized=False,
                 thread_sanitized=False):
    ctx = Context(binary, simulator, refusal_shim, sanitized, thread_sanitized)
    started = time.monotonic()
    try:
        SCENARIOS[name](ctx)
    except Skipped as reason:
        print(f"skipped {name}: {reason}", flush=True)
        return SKIP
    except (Failure, SandboxError, subprocess.TimeoutExpired) as error:
        print(f"FAILED {name}: {error}", flush=True)
        ctx.dump()
        return 1
    except Exception:
        print(f"FAILED {name}: the harness itself failed", flush=True)
        traceback.print_exc(file=sys.stdout)
        ctx.dump()
        return 1
    finally:
        if ctx.sandbox is not None:
            ctx.sandbox.teardown()
    print(f"passed {name} in {time.monotonic() - started:.1f} s", flush=True)
    if os.environ.get("VIZIVE_E2E_VERBOSE") == "1":
        ctx.dump()
    return 0
