/*
 * Reads a window's accessible tree over AT-SPI and flattens it into plain values, parents before
 * their children. Every query starts again from the desktop, finds the application and then the
 * window by exact name, and copies roles, names, texts and places out before the library's
 * references are dropped. The searches and the failure report filter that one list, and the waits
 * repeat a search until a deadline.
 */
#include "road_page.h"

#include <atspi/atspi.h>

#include <memory>
#include <thread>

namespace murmel::roads {

namespace {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// Takes ownership of a string the library allocated. Null, as a failed call returns, becomes an
// empty string, so callers can ignore errors.
std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

PageElement read_element(AtspiAccessible* a) {
  PageElement e;
  e.role = take(atspi_accessible_get_role_name(a, nullptr));
  e.name = take(atspi_accessible_get_name(a, nullptr));
  // Each interface getter gives a new reference, or null when the element lacks that interface;
  // the fields then keep their defaults. The end offset -1 means up to the end of the text.
  if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
    e.text = take(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
  }
  if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      e.x = r->x, e.y = r->y, e.width = r->width, e.height = r->height;
      g_free(r);
    }
    g_object_unref(c);
  }
  if (AtspiStateSet* s = atspi_accessible_get_state_set(a)) {
    e.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
    g_object_unref(s);
  }
  return e;
}

void walk(AtspiAccessible* a, int depth, std::vector<PageElement>& out) {
  // Pages are shallow; the bound only guards against a cycle in a broken tree.
  if (depth > 64) return;
  out.push_back(read_element(a));
  // The count is -1 when the call fails, and the loop then does not run.
  const int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child) walk(child.get(), depth + 1, out);
  }
}

// Looks at direct children only and hands the first exact match to the caller, who then owns the
// reference.
Accessible child_named(AtspiAccessible* parent, const std::string& name) {
  const int n = atspi_accessible_get_child_count(parent, nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(parent, i, nullptr));
    if (child && take(atspi_accessible_get_name(child.get(), nullptr)) == name) return child;
  }
  return nullptr;
}

// Tries before it looks at the clock, so a wait of zero still makes one attempt. With 250 ms and
// instant attempts it tries at about 0, 100, 200 and 300 ms, then gives up.
template <class F>
auto poll_until(std::chrono::milliseconds wait, F&& attempt) -> decltype(attempt()) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto found = attempt()) return found;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

PageReader::PageReader(std::string application) : application_(std::move(application)) { atspi_init(); }

std::vector<PageElement> PageReader::elements(const std::string& window) {
  std::vector<PageElement> out;
  Accessible desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  Accessible app = child_named(desktop.get(), application_);
  if (!app) return out;
  // The page changes between reads; cached children would show an old page.
  atspi_accessible_clear_cache(app.get());
  Accessible frame = child_named(app.get(), window);
  if (frame) walk(frame.get(), 0, out);
  return out;
}

std::optional<PageElement> PageReader::find(const std::string& window, const std::string& role,
                                            const std::string& name) {
  for (PageElement& e : elements(window)) {
    // Moving the element out is fine because the list is a temporary that ends with the loop.
    if (e.showing && e.role == role && (e.name == name || e.text == name)) return std::move(e);
  }
  return std::nullopt;
}

std::optional<PageElement> PageReader::wait_for(const std::string& window, const std::string& role,
                                                const std::string& name, std::chrono::milliseconds wait) {
  return poll_until(wait, [&] { return find(window, role, name); });
}

std::optional<PageElement> PageReader::wait_text(const std::string& window, const std::string& part,
                                                 std::chrono::milliseconds wait) {
  return poll_until(wait, [&]() -> std::optional<PageElement> {
    for (PageElement& e : elements(window)) {
      // Unlike find, this matches elements whether or not they are showing.
      if (e.text.find(part) != std::string::npos || e.name.find(part) != std::string::npos) return std::move(e);
    }
    return std::nullopt;
  });
}

std::string PageReader::describe(const std::string& window) {
  std::string out;
  for (const PageElement& e : elements(window)) {
    if (e.name.empty() && e.text.empty()) continue;
    out += e.role + " '" + e.name + "'";
    // A heading with both name and text "Home" gives just: heading 'Home'.
    if (!e.text.empty() && e.text != e.name) out += " [" + e.text + "]";
    out += "\n";
  }
  return out;
}

}  // namespace murmel::roads
