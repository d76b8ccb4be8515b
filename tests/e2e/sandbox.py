"""A private world for running the real vizive-zezo binary, unmodified, as if it were on a host with
KIV4 devices plugged in.

`enter()` re-executes the calling script under `unshare` with private mount, network and PID
namespaces (the harness becomes PID 1 there), so that everything made afterwards (mounts, links,
device namespaces, processes) disappears with the namespaces when the harness ends, however it
ends: `--kill-child` takes the harness down with `unshare`, and the kernel kills every process of a
PID namespace whose first process is gone.

Inside, `Sandbox.setup()` puts:
- tmpfs over /run (so `ip netns` names and the preferences lock file are private) and /var/log;
- an overlay over /etc whose upper layer holds the scenario's resolv.conf and receives pf.anchors;
- an overlay over /usr/sbin (which /sbin points to) whose upper layer holds stand-in `route`,
  `pfctl` and `sysctl` scripts that record their arguments and succeed;
- tmpfs over /sys/bus holding a fixture `usb/devices` tree.

A simulated device is a veth pair: its device end lives in a network namespace of its own, with
fe80::1/64 and a device simulator listening on [fe80::1]:9999; its host end (`kivN`) is the
device's USB-Ethernet link as the service sees it, and the fixture tree names it below a USB
device with the KIV4 vendor and product IDs.
"""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

INSIDE_MARKER = "VIZIVE_E2E_INSIDE_SANDBOX"
SKIP = 77  # CTest's SKIP_RETURN_CODE

SCRATCH = "/run/vizive-e2e"
SYSFS_USB = "/sys/bus/usb"
# The device tree that the /sys/bus/usb/devices entries link into. Real sysfs links into
# /sys/devices; the fixture keeps its tree inside the /sys/bus tmpfs so nothing of the machine's
# /sys/devices is hidden or touched.
SYSFS_TREE = SYSFS_USB + "/.fixture/devices/pci0000:00/0000:00:14.0"
KIV4_VENDOR, KIV4_PRODUCT = "05c6", "901d"
ANCHOR_FILE = "/etc/pf.anchors/vizive-zezo"
LOG_FILE = "/var/log/vizive-zezo.log"
LOG_LIMIT = 10_485_760

DEFAULT_RESOLV_CONF = """\
# written by the end-to-end sandbox
nameserver 192.0.2.53
nameserver 127.0.0.53
nameserver 2001:db8::53
search example.test
"""
# What the service must send for DEFAULT_RESOLV_CONF: loopback dropped, order kept.
DEFAULT_DNS_SERVERS = ["192.0.2.53", "2001:db8::53"]


class SandboxError(Exception):
    pass


def enter(argv):
    """Re-executes `argv` (a python script and its arguments) inside fresh namespaces, unless this
    process already runs there. Returns only inside the sandbox."""
    if os.environ.get(INSIDE_MARKER) == "1":
        return
    if os.geteuid() != 0:
        print("end-to-end tests need root (namespaces, mounts, veth pairs); skipping", flush=True)
        sys.exit(SKIP)
    env = dict(os.environ, **{INSIDE_MARKER: "1"})
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    args = [unshare, "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
            "--propagation", "private", sys.executable, *argv]
    os.execve(unshare, args, env)


def run(*argv, check=True, input=None):
    """Runs a tool to completion and returns its standard output."""
    result = subprocess.run(list(argv), input=input, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise SandboxError(f"{' '.join(argv)} failed with status {result.returncode}: "
                           f"{result.stderr.strip()}")
    return result.stdout


def write_file(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


# A stand-in for one macOS command. Each call appends one line to the record file in a single
# write (so concurrent calls never interleave): the wall-clock time in nanoseconds, then the path
# it was started by and each argument, separated by tabs.
STAND_IN = """\
#!/bin/sh
line="$(date +%s%N)	$0"
for arg in "$@"; do line="$line	$arg"; done
printf '%s\\n' "$line" >> {record}
{body}exit 0
"""

# What `route -n get default` prints on macOS for a default route.
ROUTE_OUTPUT = """\
   route to: default
destination: default
       mask: default
    gateway: 192.0.2.1
  interface: {upstream}
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0
"""


class Command:
    """One recorded call of a stand-in command."""

    def __init__(self, line):
        fields = line.rstrip("\n").split("\t")
        self.time_ns = int(fields[0])
        self.program = fields[1]
        self.args = fields[2:]

    @property
    def argv(self):
        return [self.program, *self.args]

    def __repr__(self):
        return " ".join(self.argv)


class Sandbox:
    def __init__(self, upstream="eth0", resolv_conf=DEFAULT_RESOLV_CONF):
        self.upstream = upstream
        self.resolv_conf = resolv_conf
        self.record = os.path.join(SCRATCH, "commands.log")
        self.devices = []
        self.processes = []
        self._next_device = 1

    # --- the world -----------------------------------------------------------------------------

    def setup(self):
        if os.environ.get(INSIDE_MARKER) != "1" or os.getpid() != 1:
            raise SandboxError("Sandbox.setup() must run inside the namespaces made by enter()")
        run("mount", "--make-rprivate", "/")
        run("ip", "link", "set", "lo", "up")
        self._mount_tmpfs("/run")
        os.makedirs(SCRATCH)
        self._mount_tmpfs("/var/log")

        write_file(f"{SCRATCH}/etc/upper/resolv.conf", self.resolv_conf)
        self._mount_overlay("/etc", f"{SCRATCH}/etc")

        if os.path.realpath("/sbin") != "/usr/sbin":
            raise SandboxError("/sbin is expected to lead to /usr/sbin")
        upper = f"{SCRATCH}/usr-sbin/upper"
        route_body = "cat <<'EOF'\n" + ROUTE_OUTPUT.format(upstream=self.upstream) + "EOF\n"
        for name, body in (("route", route_body), ("pfctl", ""), ("sysctl", "")):
            write_file(f"{upper}/{name}", STAND_IN.format(record=self.record, body=body), 0o755)
        write_file(self.record, "")
        self._mount_overlay("/usr/sbin", f"{SCRATCH}/usr-sbin")

        self._mount_tmpfs("/sys/bus")
        self._write_base_fixture()

    def _mount_tmpfs(self, target):
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "vizive-e2e", target)

    def _mount_overlay(self, target, scratch):
        upper, work = f"{scratch}/upper", f"{scratch}/work"
        os.makedirs(upper, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        run("mount", "-t", "overlay", "vizive-e2e", "-o",
            f"lowerdir={target},upperdir={upper},workdir={work}", target)

    # --- the USB fixture -----------------------------------------------------------------------

    def _write_base_fixture(self):
        os.makedirs(f"{SYSFS_USB}/devices")
        # The root hub and one unrelated device (a keyboard), as a real bus has them.
        self.add_usb_device("usb1", {
            "idVendor": "1d6b", "idProduct": "0002", "busnum": "1", "devnum": "1", "devpath": "0",
            "serial": "0000:00:14.0", "manufacturer": "Linux 6.1.0 xhci-hcd",
            "product": "xHCI Host Controller", "bDeviceClass": "09", "speed": "480",
        }, interfaces={"1-0:1.0": None})
        self.add_usb_device("1-1", {
            "idVendor": "046d", "idProduct": "c31c", "busnum": "1", "devnum": "2", "devpath": "1",
            "manufacturer": "Logitech", "product": "USB Keyboard", "bDeviceClass": "00",
            "speed": "1.5",
        }, interfaces={"1-1:1.0": None, "1-1:1.1": None})

    def usb_device_dir(self, name):
        if name.startswith("usb"):
            return f"{SYSFS_TREE}/{name}"
        bus, path = name.split("-", 1)
        parent = f"usb{bus}" if "." not in path else f"{bus}-{path.rsplit('.', 1)[0]}"
        return f"{self.usb_device_dir(parent)}/{name}"

    def add_usb_device(self, name, attributes, interfaces):
        """Writes one USB device below its parent and links it (and its interfaces) into
        /sys/bus/usb/devices. `interfaces` maps an interface directory name to the name of the
        network interface below it, or None."""
        directory = self.usb_device_dir(name)
        os.makedirs(f"{directory}/power", exist_ok=True)
        for attribute, value in attributes.items():
            write_file(f"{directory}/{attribute}", value + "\n")
        for interface, net in interfaces.items():
            write_file(f"{directory}/{interface}/bInterfaceNumber", interface[-1:].rjust(2, "0") + "\n")
            if net is not None:
                write_file(f"{directory}/{interface}/bInterfaceClass", "02\n")
                write_file(f"{directory}/{interface}/net/{net}/type", "1\n")
                write_file(f"{directory}/{interface}/net/{net}/addr_len", "6\n")
            link = f"{SYSFS_USB}/devices/{interface}"
            os.symlink(os.path.relpath(f"{directory}/{interface}", f"{SYSFS_USB}/devices"), link)
        os.symlink(os.path.relpath(directory, f"{SYSFS_USB}/devices"), f"{SYSFS_USB}/devices/{name}")

    def remove_usb_device(self, name):
        directory = self.usb_device_dir(name)
        for entry in os.listdir(f"{SYSFS_USB}/devices"):
            if entry == name or entry.startswith(name + ":"):
                os.unlink(f"{SYSFS_USB}/devices/{entry}")
        shutil.rmtree(directory)

    # --- simulated devices ---------------------------------------------------------------------

    def add_device(self, serial, behaviour="success", simulator=None, extra_args=(), prepare=True,
                   plug=True, index=None, port=None):
        """Creates device N. With `prepare`, its namespace, its link (both ends in the device
        namespace at first), fe80::1 on the device end and the simulator, ready to answer; with
        `plug` as well, the device then appears on the host (see `Device.plug`). `index` fixes the
        host end's interface index and `port` the device's port on the root hub (default N + 1;
        port 1 holds the keyboard)."""
        number = self._next_device
        self._next_device += 1
        device = Device(self, number, serial, behaviour, simulator, list(extra_args), index,
                        port if port is not None else number + 1)
        self.devices.append(device)
        if prepare:
            device.prepare()
            if plug:
                device.plug()
        return device

    # --- the service ---------------------------------------------------------------------------

    def start_service(self, binary, service_mode=False, rust_log="debug", env=None, stderr=None,
                      descriptor_limit=None):
        """Starts the service. `descriptor_limit` caps its open descriptors (RLIMIT_NOFILE, soft
        and hard), like `ulimit -n`; it starts with only 0, 1 and 2 open."""
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
        if rust_log is not None:
            environment["RUST_LOG"] = rust_log
        if service_mode:
            environment["DAZOVO_USBD_SERVICE_MODE"] = ""
        environment.update(env or {})
        service = Service(binary, environment, stderr=stderr, descriptor_limit=descriptor_limit)
        self.processes.append(service.process)
        return service

    # --- what the service left behind ----------------------------------------------------------

    def commands(self):
        with open(self.record) as f:
            return [Command(line) for line in f if line.strip()]

    def anchor_text(self):
        try:
            with open(ANCHOR_FILE) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def ipv4_addresses(self, interface):
        data = json.loads(run("ip", "-j", "-4", "addr", "show", "dev", interface) or "[]")
        return [f"{a['local']}/{a['prefixlen']}" for link in data for a in link.get("addr_info", [])]

    def interface_index(self, interface):
        data = json.loads(run("ip", "-j", "link", "show", "dev", interface))
        return data[0]["ifindex"]

    # --- the end -------------------------------------------------------------------------------

    def teardown(self):
        """Stops what this sandbox started. Namespaces and mounts go with the sandbox itself."""
        for device in self.devices:
            device.stop_simulator()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def dump(self, out=sys.stdout):
        """Prints what a failing scenario needs to be understood."""
        print("--- recorded commands", file=out)
        for command in self.commands():
            print(f"  {command}", file=out)
        print(f"--- {ANCHOR_FILE}: {self.anchor_text()!r}", file=out)
        for device in self.devices:
            print(f"--- device {device.number} ({device.serial} on {device.host_name}), "
                  f"requests:", file=out)
            for line in device.records():
                print(f"  {line}", file=out)
        print("--- ip -br addr", file=out)
        print(run("ip", "-br", "addr", check=False), file=out)


class Device:
    def __init__(self, sandbox, number, serial, behaviour, simulator, extra_args, index, port):
        self.sandbox = sandbox
        self.number = number
        self.serial = serial
        self.behaviour = behaviour
        self.simulator_path = simulator
        self.extra_args = extra_args
        self.host_name = f"kiv{number}"
        self.device_name = "usb0"
        self.netns = f"vzdev{number}"
        self.index = index
        self.port = port
        self.usb_name = f"1-{port}"
        self.record = f"{SCRATCH}/device{number}.requests"
        self.simulator = None
        self.plugged = False

    def prepare(self):
        ns = self.netns
        run("ip", "netns", "add", ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        index = [] if self.index is None else ["index", str(self.index)]
        run("ip", "-n", ns, "link", "add", self.host_name, *index, "type", "veth", "peer", "name",
            self.device_name)
        run("ip", "-n", ns, "link", "set", self.device_name, "up")
        run("ip", "-n", ns, "addr", "add", "fe80::1/64", "dev", self.device_name, "nodad")
        if self.simulator_path is not None:
            self.start_simulator()

    def start_simulator(self):
        argv = ["ip", "netns", "exec", self.netns, self.simulator_path,
                "--interface", self.device_name, "--record", self.record,
                "--behaviour", self.behaviour, *self.extra_args]
        self.simulator = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True, start_new_session=True)
        self.sandbox.processes.append(self.simulator)
        ready = self.simulator.stdout.readline()
        if not ready.startswith("ready"):
            self.simulator.wait()
            raise SandboxError(f"device simulator {self.number} did not start: "
                               f"{self.simulator.stderr.read().strip()}")
        # The simulator says one line per connection on standard error; keep the pipe drained.
        self.simulator_log = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.simulator.stderr:
            self.simulator_log.append(line.rstrip("\n"))

    def plug(self):
        """The device appears: its USB device in the fixture, then its link moved into the host's
        namespace and brought up, as a USB-Ethernet link shows up when a device is attached."""
        self.plug_usb()
        self.move_link_to_host()
        self.bring_host_end_up()

    def plug_usb(self):
        self.sandbox.add_usb_device(self.usb_name, {
            "idVendor": KIV4_VENDOR, "idProduct": KIV4_PRODUCT, "busnum": "1",
            "devnum": str(self.number + 2), "devpath": str(self.port),
            "serial": self.serial, "manufacturer": "Vizive", "product": "KIV4",
            "bDeviceClass": "ef", "speed": "480",
        }, interfaces={f"{self.usb_name}:1.0": self.host_name, f"{self.usb_name}:1.1": None})
        self.plugged = True

    def move_link_to_host(self):
        # The harness is PID 1 of the sandbox, so "netns 1" is the host side's namespace.
        run("ip", "-n", self.netns, "link", "set", self.host_name, "netns", "1")

    def bring_host_end_up(self):
        run("ip", "link", "set", self.host_name, "up")

    def unplug(self):
        """The device goes away: its USB device leaves the fixture and its link disappears."""
        self.sandbox.remove_usb_device(self.usb_name)
        run("ip", "link", "del", self.host_name)
        self.plugged = False

    def stop_simulator(self):
        if self.simulator is not None and self.simulator.poll() is None:
            self.simulator.send_signal(signal.SIGTERM)
            try:
                self.simulator.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.simulator.kill()
                self.simulator.wait()

    def remove(self):
        """Stops the simulator and deletes the device's namespace (and with it its link)."""
        if self.plugged:
            self.unplug()
        self.stop_simulator()
        run("ip", "netns", "del", self.netns)

    def records(self):
        try:
            with open(self.record) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def request_contents(self):
        """The envelope bytes of every request the device received, in order."""
        contents = []
        for line in self.records():
            match = re.search(r"\bcontent=([0-9A-F]*)\b", line)
            if match is None:
                raise SandboxError(f"unexpected simulator record {line!r}")
            contents.append(bytes.fromhex(match.group(1)))
        return contents


LINE = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")


class LogRecord:
    def __init__(self, received, raw):
        self.received = received  # time.monotonic() when the line arrived
        self.raw = raw
        match = LINE.match(raw)
        if match:
            self.timestamp, level, self.target, self.message = match.groups()
            self.level = level.strip()
        else:
            self.timestamp = self.level = self.target = None
            self.message = raw

    def __repr__(self):
        return self.raw


def parse_log(text, received=0.0):
    """Splits log text into records; a line indented by four spaces continues the record before."""
    records = []
    for raw in text.split("\n"):
        if raw == "":
            continue
        if raw.startswith("    ") and records and records[-1].level is not None:
            records[-1].message += "\n" + raw[4:]
            records[-1].raw += "\n" + raw
            continue
        records.append(LogRecord(received, raw))
    return records


class Service:
    """The running binary with its standard error read line by line as it arrives."""

    def __init__(self, binary, environment, stderr=None, descriptor_limit=None):
        self.records = []
        self._cond = threading.Condition()
        self._stderr_eof = threading.Event()

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        self.process = subprocess.Popen(
            [binary], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=stderr if stderr is not None else subprocess.PIPE, start_new_session=True,
            preexec_fn=limit_descriptors if descriptor_limit is not None else None)
        self.started = time.monotonic()
        self.stdout = b""
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True)]
        if stderr is None:
            self._threads.append(threading.Thread(target=self._read_stderr, daemon=True))
        else:
            self._stderr_eof.set()
        for thread in self._threads:
            thread.start()

    @property
    def pid(self):
        return self.process.pid

    def _read_stdout(self):
        self.stdout = self.process.stdout.read()

    def _read_stderr(self):
        for raw in self.process.stderr:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                if line.startswith("    ") and self.records and self.records[-1].level is not None:
                    self.records[-1].message += "\n" + line[4:]
                    self.records[-1].raw += "\n" + line
                else:
                    self.records.append(LogRecord(now, line))
                self._cond.notify_all()
        with self._cond:
            self._stderr_eof.set()
            self._cond.notify_all()

    def snapshot(self):
        with self._cond:
            return list(self.records)

    def wait_for(self, predicate, timeout, start=0, what=None):
        """Waits for the first record at or after position `start` that satisfies `predicate` and
        returns (position, record). Fails when the time runs out or the output ends first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            position = start
            while True:
                while position < len(self.records):
                    if predicate(self.records[position]):
                        return position, self.records[position]
                    position += 1
                if self._stderr_eof.is_set():
                    raise SandboxError(f"the service's output ended (status "
                                       f"{self.process.poll()}) before {what or 'the awaited line'}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SandboxError(f"timed out after {timeout} s waiting for "
                                       f"{what or 'a log line'}")
                self._cond.wait(min(left, 0.2))

    def wait_for_message(self, message, timeout=20, start=0, level=None, target=None):
        def matches(record):
            return (record.message == message and (level is None or record.level == level)
                    and (target is None or record.target == target))
        return self.wait_for(matches, timeout, start, what=repr(message))

    def wait_quiet(self, quiet=1.0, timeout=20):
        """Waits until no line has arrived for `quiet` seconds; returns the number of records."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            records = self.snapshot()
            last = records[-1].received if records else self.started
            if time.monotonic() - last >= quiet:
                return len(records)
            time.sleep(0.05)
        raise SandboxError(f"the service did not go quiet for {quiet} s within {timeout} s")

    def signal(self, number):
        self.process.send_signal(number)

    def catches(self, number):
        """True when the process has a handler installed for signal `number`."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (number - 1)))
        return False

    def interrupt(self, timeout=10):
        """Sends SIGINT once the service listens for it. Until its signal task first waits, SIGINT
        still has its default effect and would end the process without any teardown."""
        deadline = time.monotonic() + timeout
        while not self.catches(signal.SIGINT):
            if time.monotonic() > deadline:
                raise SandboxError(f"the service did not listen for SIGINT within {timeout} s")
            time.sleep(0.005)
        self.signal(signal.SIGINT)

    def wait(self, timeout=20):
        """Waits for the process to end and for its last lines; returns Popen's returncode."""
        status = self.process.wait(timeout=timeout)
        for thread in self._threads:
            thread.join(timeout=5)
        return status

    def messages(self, target=None):
        return [r.message for r in self.snapshot() if target is None or r.target == target]
