/*
 * Looks up embedded pages by request path and names the content type of a file. The lookup tries
 * several spellings of a path and ends at the front page, while the type depends only on the file
 * name's extension.
 */
#include "assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace murmel::gtk {

namespace {

// The pointer refers into the table and is valid as long as the table's storage.
const Asset* find(AssetTable assets, std::string_view path) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

const Asset* resolve_asset(AssetTable assets, std::string_view path) {
  std::string p(path.empty() || path.front() != '/' ? "/" : "");
  p += path;
  if (p != "/") {
    if (const Asset* a = find(assets, p)) return a;
    // Lets "/prompt" find "/prompt.html".
    if (const Asset* a = find(assets, p + ".html")) return a;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // With trailing slashes gone, "docs/" is looked up as "/docs/index.html", and "/" as
  // "/index.html".
  if (const Asset* a = find(assets, (p == "/" ? "" : p) + "/index.html")) return a;
  return find(assets, "/index.html");
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  // Only the last path part is searched, so a dot in a folder name is not taken for an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Changes ASCII letters only and does not depend on the locale: ".PNG" becomes ".png".
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace murmel::gtk
