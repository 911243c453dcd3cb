#pragma once
// Where the user's documents live: the export folder of meeting files is
// inside it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace murmel::commands {

class DocumentsFolder {
 public:
  virtual ~DocumentsFolder() = default;
  // The folder, or the reason it cannot be named.
  virtual std::expected<std::filesystem::path, std::string> locate() = 0;
};

// The desktop's own: the XDG user-dirs entry, else $HOME/Documents.
std::shared_ptr<DocumentsFolder> system_documents_folder();

}  // namespace murmel::commands
