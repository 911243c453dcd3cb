#pragma once
// The program's pages as a screen reader meets them: the accessible tree the
// web view publishes on the accessibility bus (roles, names, texts and places
// on the screen). The roads read what a page shows from it and find where to
// click; the clicks themselves go through the X server's pointer.
//
// Uses libatspi, which is not thread-safe: one thread only. The session bus
// (DBUS_SESSION_BUS_ADDRESS) must be set before the first reader opens.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmel::roads {

struct PageElement {
  std::string role;  // "push button", "heading", "paragraph", ...
  std::string name;
  std::string text;  // the element's own text, when it has any
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  bool showing = false;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class PageReader {
 public:
  // application: the accessible application's name ("murmel").
  explicit PageReader(std::string application);

  // Every element of the top-level window titled `window`, in tree order; empty
  // while the window or the application is not there.
  std::vector<PageElement> elements(const std::string& window);
  // The first showing element of `role` whose name (or text) is `name`.
  std::optional<PageElement> find(const std::string& window, const std::string& role, const std::string& name);
  // Waits for such an element.
  std::optional<PageElement> wait_for(const std::string& window, const std::string& role, const std::string& name,
                                      std::chrono::milliseconds wait);
  // Waits until some element's text or name holds `part`; that element.
  std::optional<PageElement> wait_text(const std::string& window, const std::string& part,
                                       std::chrono::milliseconds wait);
  // The names and texts of the window's elements, one a line, for failure reports.
  std::string describe(const std::string& window);

 private:
  std::string application_;
};

}  // namespace murmel::roads
