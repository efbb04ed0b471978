#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the test's private session bus.

Owns org.freedesktop.Notifications, answers Notify with ids 1, 2, 3, ... and records every call
as one JSON line in RECORD. On SIGUSR1 it clicks the first notification (ActionInvoked with
"default"), as a user would. Prints "ready" once it owns the name.
    fake_notifications.py RECORD
"""
import json
import signal
import sys

from gi.repository import Gio, GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

record_path = sys.argv[1]
notified = []
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def record(entry):
    with open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "test", "1", "1.2")))
    elif method == "CloseNotification":
        record({"call": "CloseNotification", "id": params[0]})
        invocation.return_value(None)
    elif method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        nid = replaces or len(notified) + 1
        notified.append(nid)
        hint_text = {k: v for k, v in hints.items() if isinstance(v, (str, int, bool))}
        record({"call": "Notify", "id": nid, "app_name": app_name, "icon": icon,
                "summary": summary, "body": body, "actions": actions, "hints": hint_text})
        invocation.return_value(GLib.Variant("(u)", (nid,)))


def click_first():
    if notified:
        bus.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (notified[0], "default")))
        record({"call": "clicked", "id": notified[0]})
    return GLib.SOURCE_CONTINUE


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
loop = GLib.MainLoop()


def acquired(*_):
    print("ready", flush=True)


def lost(*_):
    print("could not own " + IFACE, flush=True)
    loop.quit()


Gio.bus_own_name_on_connection(bus, IFACE, Gio.BusNameOwnerFlags.NONE, acquired, lost)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, click_first)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
loop.run()
