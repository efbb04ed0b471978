#!/usr/bin/python3
"""Another application's window that takes the keyboard focus, so the monitor's window is in the
background. Prints "focused" once its window is the active one."""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk

win = Gtk.Window(title="another application")
win.set_default_size(300, 200)
win.move(0, 0)


def on_active(w, _):
    if w.is_active():
        print("focused", flush=True)


win.connect("notify::is-active", on_active)
win.show_all()
win.present()
Gtk.main()
