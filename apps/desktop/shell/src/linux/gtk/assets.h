#pragma once
// The program's pages and assets, embedded at build time, and how the
// "murmel" scheme finds one for a request path.

#include <span>
#include <string_view>
#include <vector>

namespace murmel::gtk {

struct Asset {
  std::string_view path;  // "/index.html"
  std::span<const unsigned char> data;
};
using AssetTable = std::span<const Asset>;

// The built web pages (apps/desktop/ui), or the stand-in pages of
// testing/pages when the page build is absent.
AssetTable ui_assets();

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src 'self'";

// The asset for a request path (query already removed): the path itself, else
// with ".html" appended, else the path followed by "/index.html", else
// "/index.html". Null only when the table has no "/index.html".
const Asset* resolve_asset(AssetTable assets, std::string_view path);

// By the file name's extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

}  // namespace murmel::gtk
