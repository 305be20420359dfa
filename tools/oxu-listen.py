#!/usr/bin/python3
"""Prints the events of the oxu control services on one D-Bus bus as they come.

    tools/oxu-listen.py ADDRESS

ADDRESS is the bus that the sinks were given as "busaddr", such as
unix:path=/tmp/oxu/bus. Each OxuEvent and OxuAiEvent signal becomes one line on
standard output: the stream token (the last element of the object path), the
document type and its JSON text; an "ai" event adds the size of its JPEG
picture. Once it listens it says so on standard error. Ends on Ctrl-C,
SIGTERM, or when the bus goes away. Needs python3-gi (GLib and Gio).
"""

import base64
import signal
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.Vesk.OxuCtl.Gst"


def on_signal(connection, sender, path, interface, member, params, user_data):
    token = path.rsplit("/", 1)[-1]
    if member == "OxuEvent" and params.get_type_string() == "(ss)":
        kind, text = params.unpack()
        print(token, kind, text, flush=True)
    elif member == "OxuAiEvent" and params.get_type_string() == "(sss)":
        kind, text, picture = params.unpack()
        # The Base64 text has CR LF after every 72 characters; the decoder skips them.
        jpeg = base64.b64decode(picture)
        print(token, kind, text or "(no detection text)", f"[JPEG, {len(jpeg)} bytes]", flush=True)


def main():
    if len(sys.argv) != 2:
        print("usage: oxu-listen.py ADDRESS", file=sys.stderr)
        return 2
    address = sys.argv[1]
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    try:
        connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    except GLib.Error as error:
        print(f"oxu-listen: cannot connect to {address}: {error.message}", file=sys.stderr)
        return 1
    connection.signal_subscribe(None, INTERFACE, None, None, None, Gio.DBusSignalFlags.NONE,
                                on_signal, None)
    # A round trip to the bus: once it answers, the subscription above is in place.
    connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetId", None, None, Gio.DBusCallFlags.NONE, -1, None)
    print(f"oxu-listen: listening on {address}", file=sys.stderr, flush=True)

    loop = GLib.MainLoop()
    ended_by_bus = []

    def on_closed(*args):
        ended_by_bus.append(True)
        loop.quit()

    connection.connect("closed", on_closed)
    for signum in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    loop.run()
    if ended_by_bus:
        print("oxu-listen: the bus connection closed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
