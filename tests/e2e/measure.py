"""Figures of the real binary in the sandbox:

- plug-to-provisioned latency: from the moment a device's link appears on the host (its USB
  fixture entry already present, the veth end moved into the host's namespace) to the arrival of
  its "USB bootstrap probe succeeded" line; `runs` plug/unplug cycles, once with the kernel's
  duplicate address detection on the host end (what a real link goes through: the host's
  link-local address stays tentative for about a second, and connects fail until it is usable)
  and once with it off (the service's own reaction time);
- resident memory and thread count from /proc/<pid>/status, idle with no device and idle with
  one provisioned device;
- CPU time (utime + stime from /proc/<pid>/stat) over `idle_seconds` idle seconds.

The service runs with the default log filter (RUST_LOG=info), as a production host would.
"""

import os
import statistics
import time

from sandbox import Sandbox, SandboxError

PROVISIONER = "dazovo_usbd::device_ip_provisioner"
SUCCESS = ("USB bootstrap probe succeeded for device 0000000a on kiv1 "
           "(remote=[fe80::1%kiv1]:9999, response=Usb(ProvisionNetwork(UsbProvisionNetworkResponse)))")
DISABLED = "no KIV4 interfaces remain; disabling internet sharing"
FLUSH = ["/sbin/pfctl", "-a", "com.apple/vizive-zezo", "-F", "nat"]


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks; the fields after it are counted from its ')'.
        after = f.read().rsplit(")", 1)[1].split()
    utime, stime = int(after[11]), int(after[12])
    return (utime + stime) / os.sysconf("SC_CLK_TCK")


def idle_figures(service, idle_seconds):
    service.wait_quiet(1.0, timeout=30)
    status = status_fields(service.pid)
    before = cpu_seconds(service.pid)
    lines_before = len(service.snapshot())
    time.sleep(idle_seconds)
    cpu = cpu_seconds(service.pid) - before
    return {
        "VmRSS": status["VmRSS"], "VmHWM": status["VmHWM"], "Threads": status["Threads"],
        "cpu_ms": cpu * 1000, "lines_while_idle": len(service.snapshot()) - lines_before,
    }


def cycle(sandbox, service, device, dad):
    """Plugs the device in, waits for its provisioning, unplugs it and waits for the teardown.
    Returns the latency in seconds."""
    device.prepare()
    mark = len(service.snapshot())
    flushes = len(sandbox.commands())
    # A link moved into the namespace takes the namespace's default settings; the service itself
    # may bring it up before the harness does, so the setting must be in place before the move.
    with open("/proc/sys/net/ipv6/conf/default/accept_dad", "w") as f:
        f.write("1\n" if dad else "0\n")
    device.plug_usb()
    started = time.monotonic()
    device.move_link_to_host()
    device.bring_host_end_up()
    _, record = service.wait_for_message(SUCCESS, timeout=40, start=mark, level="INFO",
                                         target=PROVISIONER)
    latency = record.received - started

    mark = len(service.snapshot())
    device.remove()
    service.wait_for_message(DISABLED, timeout=20, start=mark)
    deadline = time.monotonic() + 20
    while FLUSH not in [c.argv for c in sandbox.commands()[flushes:]]:
        if time.monotonic() > deadline:
            raise SandboxError("the flush after the unplug was not recorded")
        time.sleep(0.01)
    service.wait_quiet(0.3)
    return latency


def describe(latencies):
    ms = sorted(x * 1000 for x in latencies)
    return (f"median {statistics.median(ms):7.1f} ms   min {ms[0]:7.1f} ms   max {ms[-1]:7.1f} ms"
            f"   (n={len(ms)})")


def run(binary, simulator, runs, idle_seconds):
    sandbox = Sandbox()
    try:
        sandbox.setup()
        service = sandbox.start_service(binary, rust_log="info")
        service.wait_for_message("sharing config: upstream=auto "
                                 "preferred_downstream_start=172.31.255.252/30")
        print(f"measuring {binary} (pid {service.pid} in the sandbox), {os.cpu_count()} CPUs",
              flush=True)
        idle_empty = idle_figures(service, idle_seconds)

        device = sandbox.add_device("0000000a", simulator=simulator, prepare=False)
        results = {}
        for dad in (True, False):
            latencies = [cycle(sandbox, service, device, dad) for _ in range(runs)]
            results[dad] = latencies

        mark = len(service.snapshot())
        device.prepare()
        device.plug()
        service.wait_for_message(SUCCESS, timeout=40, start=mark)
        idle_device = idle_figures(service, idle_seconds)

        print()
        print("link appears -> \"USB bootstrap probe succeeded\" line:")
        print(f"  with duplicate address detection on the host end:    {describe(results[True])}")
        print(f"  without duplicate address detection on the host end: {describe(results[False])}")
        print()
        for title, figures in (("idle, no device", idle_empty),
                               ("idle, one provisioned device", idle_device)):
            print(f"{title}: RSS {figures['VmRSS']} (peak {figures['VmHWM']}), "
                  f"{figures['Threads']} threads, CPU {figures['cpu_ms']:.0f} ms over "
                  f"{idle_seconds:g} s (counted in {1000 / os.sysconf('SC_CLK_TCK'):g} ms ticks), "
                  f"{figures['lines_while_idle']} log lines while idle")
        return 0
    except SandboxError as error:
        print(f"measurement failed: {error}", flush=True)
        return 1
    finally:
        sandbox.teardown()
