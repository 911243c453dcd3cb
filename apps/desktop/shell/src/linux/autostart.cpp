// Start at login through the XDG autostart folder.
#include "murmel/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "mu/core/identity.h"

namespace murmel {

namespace fs = std::filesystem;

namespace {

// Takes the number as an argument, because errno may change with the next system call.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class XdgAutostart final : public Autostart {
 public:
  // file_ is built from dir_, so dir_ has to stay declared before it: members are initialised in
  // the order of their declaration.
  XdgAutostart(fs::path config_dir, fs::path program)
      : dir_(std::move(config_dir) / "autostart"),
        file_(dir_ / (std::string(mu::core::kAppIdentifier) + ".desktop")),
        program_(std::move(program)) {}

  Status enable() override {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected("cannot create " + dir_.string() + ": " + ec.message());
    // Written beside the entry and renamed over it, so that a session that
    // starts meanwhile never reads half an entry.
    std::string temp = (dir_ / (file_.filename().string() + ".XXXXXX")).string();
    // mkstemp fills in the X characters in place, so `temp` afterwards holds the real name. The
    // file lies in the same folder as the entry, since a rename replaces a file in one step only
    // within a file system.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected("cannot write the autostart entry: " + errno_text(errno));
    const std::string entry = autostart_entry(program_);
    std::size_t written = 0;
    int error = 0;
    // A write may take only part of the text, so the loop goes on from what was accepted, and an
    // interrupted call is repeated.
    while (written < entry.size()) {
      const ssize_t n = ::write(fd, entry.data() + written, entry.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so that a crash does not leave the entry's name
    // on an empty file. Each step is skipped after an earlier error, except close, which must run
    // to give the descriptor back. The first error is the one reported.
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), file_.c_str()) != 0) error = errno;
    if (error) {
      ::unlink(temp.c_str());
      return std::unexpected("cannot write the autostart entry: " + errno_text(error));
    }
    return {};
  }

  Status disable() override {
    std::error_code ec;
    // A missing entry is no error for remove, so switching off twice succeeds.
    fs::remove(file_, ec);
    if (ec) return std::unexpected("cannot remove the autostart entry: " + ec.message());
    return {};
  }

  Answer<bool> is_enabled() override {
    std::error_code ec;
    const bool exists = fs::exists(file_, ec);
    if (ec) return std::unexpected("cannot read the autostart folder: " + ec.message());
    return exists;
  }

 private:
  fs::path dir_;
  fs::path file_;
  fs::path program_;
};

}  // namespace

// Two passes over the path. A file /opt/a$b first becomes "/opt/a\$b" with its quotes, and the
// second pass doubles the backslash, giving "/opt/a\\$b" followed by the option. A backslash in
// the name itself ends up as four.
std::string desktop_entry_exec(const fs::path& program) {
  // Inside the quotes of an Exec argument: '"', '`', '$' and '\' take a
  // backslash, and '%' is written "%%". The value is then a string value, whose
  // own escapes double every backslash and spell out line breaks and tabs.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value + " --hidden";
}

std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + std::string(mu::core::kProductName) + "\n"
         "Comment=Private voice dictation\n"
         "Exec=" + desktop_entry_exec(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::shared_ptr<Autostart> xdg_autostart(fs::path config_dir, fs::path program) {
  return std::make_shared<XdgAutostart>(std::move(config_dir), std::move(program));
}

std::shared_ptr<Autostart> xdg_autostart_from_env() {
  fs::path config;
  // A relative XDG_CONFIG_HOME is passed over like an unset one, and ".config" under the home
  // folder is used.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  }
  std::error_code ec;
  // The kernel's link gives the full path of the running program, whatever name or folder it was
  // started by.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return xdg_autostart(std::move(config), std::move(program));
}

}  // namespace murmel
