// GLib (and so GTK and WebKitGTK) messages go into the program's log under
// the target "glib::<domain>".
#include <glib.h>

#include <mutex>
#include <string>

#include "mu/core/log.h"
#include "platform_log.h"

namespace murmel {

namespace {

namespace log = mu::core::log;

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  try {
    std::string domain = "default";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length != -1) continue;  // binary values are not text
      const char* value = static_cast<const char*>(fields[i].value);
      if (!value) continue;
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    }
    const std::string target = "glib::" + domain;
    const log::Level level = level_of(flags);
    if (log::enabled(level, target)) log::write(level, target, message);
  } catch (...) {
    // Nothing may escape into GLib.
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib accepts one writer per process.
void route_platform_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib, nullptr, nullptr); });
}

}  // namespace murmel
