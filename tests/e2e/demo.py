"""The demonstration: the service in the sandbox with simulated devices plugged in one after the
other, its log streamed to this terminal until Ctrl-C, which is passed on to the service as the
SIGINT of an orderly shutdown."""

import os
import signal
import sys
import time

from sandbox import ANCHOR_FILE, Sandbox, SandboxError


def say(text):
    print(f"\033[1m[demo]\033[0m {text}" if sys.stdout.isatty() else f"[demo] {text}", flush=True)


def run(binary, simulator, devices):
    sandbox = Sandbox(upstream="eth0")
    service = None
    try:
        sandbox.setup()
        say("sandbox ready: private mount, network and PID namespaces; stand-in route, pfctl and "
            "sysctl record their calls")
        environment = {k: v for k, v in os.environ.items()
                       if k in ("RUST_LOG_STYLE", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM")}
        # The service's own log goes straight to this terminal (styled when it is one).
        service = sandbox.start_service(binary, rust_log=os.environ.get("RUST_LOG", "debug"),
                                        env=environment, stderr=sys.stderr)
        say(f"started vizive-zezo (pid {service.pid} in the sandbox); Ctrl-C stops it")
        time.sleep(1.0)
        for number in range(devices):
            serial = f"{0x0a + number:08x}"
            say(f"plugging in KIV4 device {serial} (link kiv{number + 1})")
            sandbox.add_device(serial, simulator=simulator)
            time.sleep(2.0)
        say("all devices plugged in; the service keeps running until Ctrl-C")
        while service.process.poll() is None:
            time.sleep(0.2)
        say(f"vizive-zezo ended by itself with status {service.process.returncode}")
        return 1
    except KeyboardInterrupt:
        if service is None or service.process.poll() is not None:
            return 130
        say("Ctrl-C: sending SIGINT to vizive-zezo")
        # A second Ctrl-C while the service shuts down must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        service.interrupt()
        status = service.wait(timeout=30)
        say(f"vizive-zezo exited with status {status}")
        summary(sandbox)
        return 0 if status == 0 else 1
    except SandboxError as error:
        say(f"sandbox failure: {error}")
        return 1
    finally:
        sandbox.teardown()
        say("sandbox torn down")


def summary(sandbox):
    say("commands the service ran:")
    for command in sandbox.commands():
        print(f"    {command}", flush=True)
    say(f"{ANCHOR_FILE}:")
    for line in (sandbox.anchor_text() or "").splitlines():
        print(f"    {line}", flush=True)
    for device in sandbox.devices:
        say(f"device {device.serial} received {len(device.records())} request(s)")
        for line in device.records():
            print(f"    {line}", flush=True)
