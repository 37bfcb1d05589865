"""Helpers shared by the packaging tests."""
import os
import struct
import subprocess

PREFIX = b"TAVREN-DESKTOP-PKG-KIND:"


def elf_end(path):
    """Where an ELF file's own content ends: its last section, segment or header table."""
    with open(path, "rb") as f:
        head = f.read(64)
        phoff, shoff = struct.unpack_from("<QQ", head, 0x20)
        phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", head, 0x36)
        end = max(shoff + shentsize * shnum, phoff + phentsize * phnum)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ph = f.read(phentsize)
            p_offset, p_filesz = struct.unpack_from("<Q", ph, 8)[0], struct.unpack_from("<Q", ph, 32)[0]
            end = max(end, p_offset + p_filesz)
    return end


def marker(path):
    """The package kind written into the window part (the three bytes after the marker prefix)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(PREFIX)
    assert at >= 0 and data.find(PREFIX, at + 1) < 0, f"{path}: marker not found exactly once"
    return data[at + len(PREFIX):at + len(PREFIX) + 3].decode()


def fuse_usable():
    """None when a FUSE mount can be made here, else the reason why not."""
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
        os.close(fd)
    except OSError as e:
        return f"/dev/fuse is not usable: {e.strerror}"
    if subprocess.run(["sh", "-c", "command -v fusermount3"], capture_output=True).returncode:
        return "fusermount3 is missing"
    return None


def mounts_under(prefix):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(prefix)]
