#!/usr/bin/python3
# A VTE terminal alone in a GTK window, running the command given on the
# command line and closing when it ends: the terminal of the X11 tests that
# speaks AT-SPI (role "terminal").
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import GLib, Gtk, Vte  # noqa: E402

window = Gtk.Window(title="vte terminal")
terminal = Vte.Terminal()
window.add(terminal)
window.connect("destroy", Gtk.main_quit)
terminal.connect("child-exited", lambda *_: Gtk.main_quit())
terminal.spawn_async(Vte.PtyFlags.DEFAULT, None, sys.argv[1:], None, GLib.SpawnFlags.SEARCH_PATH,
                     None, None, -1, None, None)
window.show_all()
terminal.grab_focus()
Gtk.main()
