/*
 * Tests how a request path picks an embedded page and which MIME type a file name gets. The lookup
 * rules run on a small table of test pages; the last test takes the program's own table and checks
 * that its pages are in it.
 */
#include <gtest/gtest.h>

#include <string>

#include "assets.h"

namespace murmel::gtk {
// Declared outside the unnamed namespace, which would give it internal linkage and cut it off from
// its definition.
AssetTable test_pages();
}

namespace {

using namespace murmel::gtk;

// Whole paths are matched, with case: "/overlay" gains .html and is found, but "/assets", a mere
// prefix, and "/OVERLAY.html" end at the main page.
TEST(Assets, LookupFallsBackToHtmlThenIndexThenTheMainPage) {
  const AssetTable pages = test_pages();
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/overlay.html", "/overlay.html"},
      {"/overlay", "/overlay.html"},
      {"/assets/stand-in.js", "/assets/stand-in.js"},
      {"/assets", "/index.html"},
      {"/assets/", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/missing.js", "/index.html"},
      {"/../index.html", "/index.html"},
      {"/OVERLAY.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const Asset* asset = resolve_asset(pages, c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.served) << c.request;
  }
  // With no main page to fall back on, the result is null.
  EXPECT_EQ(resolve_asset({}, "/index.html"), nullptr);
}

// Case is ignored in the extension, and a dot in a folder name does not start one.
TEST(Assets, MimeTypesFollowTheExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},         {"/assets/main-AB12CD34.js", "text/javascript"},
      {"/assets/styles-X.css", "text/css"}, {"/favicon.svg", "image/svg+xml"},
      {"/a/font.WOFF2", "font/woff2"},      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

TEST(Assets, TheBuiltPagesAreEmbedded) {
  const AssetTable ui = ui_assets();
  for (const char* page : {"/index.html", "/overlay.html", "/recorder.html", "/prompt.html", "/favicon.svg"}) {
    const Asset* asset = resolve_asset(ui, page);
    ASSERT_NE(asset, nullptr);
    // A missing page would be answered with the main page, so a non-null result alone proves
    // nothing.
    EXPECT_EQ(asset->path, page);
    EXPECT_FALSE(asset->data.empty()) << page;
  }
}

}  // namespace
