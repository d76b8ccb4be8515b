"""The bytes a device must receive: the provisioning request envelope, encoded independently of the
service's codec so that the end-to-end tests compare the service's output with a second opinion.

Only what the provisioning request needs is written here: bijective varints, keys with tag deltas,
length-delimited nested messages, IPv4/IPv6 address messages and the IpAddr one-of.
"""

import ipaddress


def varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80 and len(out) < 8:
        out.append((value & 0x7F) | 0x80)
        value = (value >> 7) - 1
    out.append(value)
    return bytes(out)


def key(delta: int, wire_type: int) -> bytes:
    return varint((delta << 2) | wire_type)


def delimited(delta: int, content: bytes) -> bytes:
    return key(delta, 1) + varint(len(content)) + content


def ipv4_message(address: ipaddress.IPv4Address) -> bytes:
    # Ipv4Addr: tag 1, fixed32, the octets in address order.
    return b"" if int(address) == 0 else key(1, 2) + address.packed


def ipv6_message(address: ipaddress.IPv6Address) -> bytes:
    return b"" if int(address) == 0 else delimited(1, address.packed)


def ip_addr_message(address) -> bytes:
    # The one-of variant is always written: V4 at tag 1, V6 at tag 2.
    if address.version == 4:
        return delimited(1, ipv4_message(address))
    return delimited(2, ipv6_message(address))


def provision_request(device_ip: str, prefix_len: int, gateway: str, dns_servers) -> bytes:
    """The api::Request envelope Usb(ProvisionNetwork(UsbProvisionNetwork {...}))."""
    fields = bytearray()
    last_tag = 0

    def put(tag, encoded_with_delta):
        nonlocal last_tag
        fields.extend(encoded_with_delta(tag - last_tag))
        last_tag = tag

    device = ipaddress.IPv4Address(device_ip)
    if int(device) != 0:
        put(1, lambda d: delimited(d, ipv4_message(device)))
    if prefix_len != 0:
        put(2, lambda d: key(d, 0) + varint(prefix_len))
    gw = ipaddress.IPv4Address(gateway)
    if int(gw) != 0:
        put(3, lambda d: delimited(d, ipv4_message(gw)))
    for server in dns_servers:
        put(4, lambda d, s=ipaddress.ip_address(server): delimited(d, ip_addr_message(s)))
    usb_request = delimited(1, bytes(fields))  # usb::Request::ProvisionNetwork
    return delimited(10, usb_request)  # api::Request::Usb


def _self_check():
    # The worked example of the wire documentation: 172.31.255.254/30, gateway .253, 1.1.1.1 and
    # 8.8.8.8.
    expected = bytes.fromhex(
        "29 24 05 22" "05 05 06 AC 1F FF FE" "04 1E" "05 05 06 AC 1F FF FD"
        "05 07 05 05 06 01 01 01 01" "01 07 05 05 06 08 08 08 08")
    got = provision_request("172.31.255.254", 30, "172.31.255.253", ["1.1.1.1", "8.8.8.8"])
    assert got == expected, f"encoder self-check failed: {got.hex()} != {expected.hex()}"
    for value, form in ((0, "00"), (127, "7F"), (128, "8000"), (300, "AC01"), (16511, "FF7F"),
                        (16512, "808000"), (2**64 - 1, "FFFEFEFEFEFEFEFEFE")):
        assert varint(value) == bytes.fromhex(form), f"varint({value})"


_self_check()
