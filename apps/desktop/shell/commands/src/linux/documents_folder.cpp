// The Documents folder from the XDG user-dirs configuration.
#include <glib.h>

#include <cstdlib>

#include "murmel/commands/documents.h"

namespace murmel::commands {

namespace {

class XdgDocumentsFolder final : public DocumentsFolder {
 public:
  std::expected<std::filesystem::path, std::string> locate() override {
    // GLib reads user-dirs.dirs once per process; a changed file counts from
    // the next start.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); dir && *dir) {
      return std::filesystem::path(dir);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected("unknown path");
    return std::filesystem::path(home) / "Documents";
  }
};

}  // namespace

std::shared_ptr<DocumentsFolder> system_documents_folder() { return std::make_shared<XdgDocumentsFolder>(); }

}  // namespace murmel::commands
