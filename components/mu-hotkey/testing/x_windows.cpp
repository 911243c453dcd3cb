/*
 * Takes a snapshot of the root window's children over an xcb connection that lives for one call.
 * top_level_windows() looks up the atoms, queries the tree, sends six requests per child and then
 * collects the answers by index. A failed request yields a null reply instead of calling an error
 * handler, which is how vanished windows are noticed. Replies are owned through own(), and both
 * return paths disconnect.
 */
#include "mu/hotkey/testing/x_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mu::hotkey::testing {
namespace {

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb hands out replies as malloc'ed blocks, hence free as the deleter; a null reply is fine and
// is not freed.
template <class Reply>
Owned<Reply> own(Reply* r) {
  return Owned<Reply>(r, &std::free);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // The 0 (only_if_exists) makes the server create a missing name, so NONE comes back only when
  // the request failed.
  auto r = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                     nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string text_of(xcb_get_property_reply_t* r) {
  // An unset property has format 0 and gives an empty string. The value has no terminating zero,
  // so its length is passed.
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
}

}  // namespace

std::vector<TopWindow> top_level_windows() {
  std::vector<TopWindow> out;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"), pid = atom(c, "_NET_WM_PID");
  auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // Every request goes out before the first answer is read.
    struct Asked {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
      xcb_get_property_cookie_t net_name, name, pid;
    };
    std::vector<Asked> asked;
    for (int i = 0; i < n; ++i) {
      const xcb_window_t w = children[i];
      // Property lengths count 4-byte units: 1024 cuts a title at 4096 bytes, and 1 is a single
      // pid. For 50 windows, sending first saves waiting for 300 answers one by one.
      asked.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w), xcb_translate_coordinates(c, w, root, 0, 0),
                       xcb_get_property(c, 0, w, net_name, utf8, 0, 1024),
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024),
                       xcb_get_property(c, 0, w, pid, XCB_ATOM_CARDINAL, 0, 1)});
    }
    for (int i = 0; i < n; ++i) {
      const Asked& a = asked[static_cast<std::size_t>(i)];
      auto attributes = own(xcb_get_window_attributes_reply(c, a.attributes, nullptr));
      auto geometry = own(xcb_get_geometry_reply(c, a.geometry, nullptr));
      auto origin = own(xcb_translate_coordinates_reply(c, a.origin, nullptr));
      auto title = own(xcb_get_property_reply(c, a.net_name, nullptr));
      auto name = own(xcb_get_property_reply(c, a.name, nullptr));
      auto owner = own(xcb_get_property_reply(c, a.pid, nullptr));
      if (!attributes || !geometry || !origin) continue;  // gone meanwhile
      TopWindow w;
      w.id = children[i];
      w.title = text_of(title.get());
      if (w.title.empty()) w.title = text_of(name.get());
      // An unset pid property fails this test and leaves pid at 0.
      if (owner && owner->format == 32 && xcb_get_property_value_length(owner.get()) == 4) {
        w.pid = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())));
      }
      w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      // The translated point is the window's own (0,0), inside its border: a window placed at x 10
      // with a border of 2 gives 12.
      w.x = origin->dst_x;
      w.y = origin->dst_y;
      w.width = geometry->width;
      w.height = geometry->height;
      out.push_back(std::move(w));
    }
  }
  xcb_disconnect(c);
  return out;
}

}  // namespace mu::hotkey::testing
