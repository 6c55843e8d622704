#!/usr/bin/env python3
"""Records what a real full-screen program writes to its terminal, for the memory benchmark.

Runs vim on a 50x160 pseudo-terminal (xterm-256color, syntax colouring on) over a few of the
project's sources, pages through them, searches, opens a split and the help, and quits; every byte
vim writes to the terminal is saved as it came. Usage:

    bench/data/record_fullscreen.py [output]   (default: bench/data/fullscreen.rec)
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time

ROWS, COLUMNS = 50, 160
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FILES = ["src/vt_scanner.cpp", "src/terminal_modes.cpp", "src/mode_restoration.cpp"]


def drain(master, recording, quiet=0.15, most=5.0):
    """Reads until the program has been silent for `quiet` seconds."""
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], quiet)
        if not ready:
            return
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the program has closed the terminal
            return
        if not chunk:
            return
        recording.extend(chunk)


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "fullscreen.rec")
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(ROOT)
        os.environ["TERM"] = "xterm-256color"
        os.execvp("vim", ["vim", "-u", "NONE", "-i", "NONE", "-N", "-n",
                          "-c", "syntax on", "-c", "set number cursorline laststatus=2 ruler",
                          "-c", "set t_Co=256 mouse=a"] + FILES)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    recording = bytearray()
    drain(master, recording, quiet=0.5)

    def keys(text, times=1):
        for _ in range(times):
            os.write(master, text.encode())
            drain(master, recording)

    keys("\x06", 12)            # page down
    keys("/VTToken\r")          # search and hop between matches
    keys("n", 10)
    keys(":next\r")
    keys("\x04", 16)            # half pages down
    keys("\x15", 6)             # and back up
    keys(":vsplit #\r")
    keys("\x06", 6)
    keys("\x17w")
    keys("jjjjjjjjjjjjjjjjjjjj")
    keys(":help\r")
    keys("\x06", 6)
    keys(":qa!\r")
    drain(master, recording, quiet=0.5)
    os.waitpid(pid, 0)
    with open(output, "wb") as file:
        file.write(recording)
    print(f"{len(recording)} bytes -> {output}")


if __name__ == "__main__":
    main()
