// A GTK 3 window for tests: a plain, a password and a non-editable entry.
// Prints "ready <window id>" once shown and "text <entry> <hex of its UTF-8
// text>" after every change; reads "focus <entry>" (answered "focused
// <entry>") and "quit" on its standard input.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* entries[3];
const char* names[3] = {"plain", "password", "readonly"};

void report(GtkEditable* editable, gpointer name) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(editable));
  std::string hex;
  for (const char* p = text; *p; ++p) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*p));
    hex += buf;
  }
  std::printf("text %s %s\n", static_cast<const char*>(name), hex.empty() ? "-" : hex.c_str());
  std::fflush(stdout);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (std::strncmp(line, "focus ", 6) == 0) {
    for (int i = 0; i < 3; ++i) {
      if (std::strcmp(line + 6, names[i]) == 0) {
        gtk_widget_grab_focus(entries[i]);
        std::printf("focused %s\n", names[i]);
        std::fflush(stdout);
      }
    }
  } else if (std::strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  std::printf("ready %lu\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "insert test");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  for (int i = 0; i < 3; ++i) {
    entries[i] = gtk_entry_new();
    gtk_widget_set_name(entries[i], names[i]);
    g_signal_connect(entries[i], "changed", G_CALLBACK(report), const_cast<char*>(names[i]));
    gtk_box_pack_start(GTK_BOX(box), entries[i], FALSE, FALSE, 0);
  }
  gtk_entry_set_visibility(GTK_ENTRY(entries[1]), FALSE);
  gtk_editable_set_editable(GTK_EDITABLE(entries[2]), FALSE);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
