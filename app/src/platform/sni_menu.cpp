/*
 * Turns the tray's menu description into a tree of libdbusmenu items and serves it at one object
 * path. set() builds a fresh tree, hands it to the server and then lets go of the old one, so an
 * id is looked up only in the current tree. A click goes from the item's signal to an idle source
 * on the main loop, and from there to on_click with the id stored on the item. Signal handler and
 * idle source hold weak pointers, so a click that arrives after the export has ended is dropped.
 */
#include "platform/sni_menu.hpp"

#include <libdbusmenu-glib/dbusmenu-glib.h>

namespace corvenal {
namespace {

// Only enabled items other than separators carry an id under this key; find() and activated() pass
// over the rest.
constexpr const char* kIdKey = "corvenal-id";

}  // namespace

struct DbusMenuExport::Impl {
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::function<void(const std::string&)> on_click;
  // Clicks queued for the main loop hold this; it dies with the export.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  // The caller owns the returned reference. Submenus are built by recursion, children before the
  // submenu itself is returned.
  DbusmenuMenuitem* make(const MenuItem& m) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    // Returns before an id or click handler is attached, so a separator can't be clicked or found.
    if (m.kind == MenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      return mi;
    }
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                   escape_mnemonics(m.caption).c_str());
    // Written only when false: in the menu protocol an item without this property counts as
    // enabled.
    if (!m.enabled) {
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    }
    if (m.kind == MenuItem::Kind::Check) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         m.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (m.kind == MenuItem::Kind::Submenu) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      for (const auto& child : m.children) {
        DbusmenuMenuitem* c = make(child);
        dbusmenu_menuitem_child_append(mi, c);
        // The parent took its own reference on append. Dropping ours leaves it as the owner, so
        // releasing the root releases the whole tree.
        g_object_unref(c);
      }
    }
    // Only enabled items answer clicks (a host may still send one).
    if (m.enabled) {
      // The item owns this copy of the id, so the Menu given to set() may go away afterwards.
      g_object_set_data_full(G_OBJECT(mi), kIdKey, g_strdup(m.id.c_str()), g_free);
      // Items may outlive the export in the library's queued events.
      g_signal_connect_data(
          mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::activated),
          new std::weak_ptr<Impl*>(alive),
          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Impl*>*>(p); },
          G_CONNECT_DEFAULT);
    }
    return mi;
  }

  // Holds a copy of the id, because the item may be gone by the time the idle source runs.
  struct Click {
    std::weak_ptr<Impl*> impl;
    std::string id;
  };

  static void activated(DbusmenuMenuitem* mi, guint /*timestamp*/, gpointer data) {
    const auto& weak = *static_cast<std::weak_ptr<Impl*>*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kIdKey));
    if (!id || weak.expired()) return;
    // The action may replace this very menu: run it after this handler.
    auto* click = new Click{weak, id};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Click*>(p);
          // Checked a second time, since the export may have ended between the signal and this
          // idle run.
          if (auto impl = c->impl.lock()) (*impl)->on_click(c->id);
          return G_SOURCE_REMOVE;
        },
        click, [](gpointer p) { delete static_cast<Click*>(p); });
  }

  // Depth first, starting with `mi` itself. The result is borrowed, and null when no item carries
  // the id.
  DbusmenuMenuitem* find(DbusmenuMenuitem* mi, const std::string& id) {
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kIdKey));
    if (own && id == own) return mi;
    for (GList* l = dbusmenu_menuitem_get_children(mi); l; l = l->next) {
      if (auto* hit = find(DBUSMENU_MENUITEM(l->data), id)) return hit;
    }
    return nullptr;
  }
};

DbusMenuExport::DbusMenuExport(const std::string& object_path,
                               std::function<void(const std::string&)> on_click)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_click = std::move(on_click);
  impl_->server = dbusmenu_server_new(object_path.c_str());
}

DbusMenuExport::~DbusMenuExport() {
  if (impl_->root) g_object_unref(impl_->root);
  if (impl_->server) g_object_unref(impl_->server);
}

void DbusMenuExport::set(const Menu& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& m : menu) {
    DbusmenuMenuitem* c = impl_->make(m);
    dbusmenu_menuitem_child_append(root, c);
    g_object_unref(c);
  }
  // The server takes its own reference to the root; ours is kept for show_check().
  dbusmenu_server_set_root(impl_->server, root);
  if (impl_->root) g_object_unref(impl_->root);
  impl_->root = root;
}

void DbusMenuExport::show_check(const std::string& id, bool checked) {
  if (!impl_->root) return;
  DbusmenuMenuitem* mi = impl_->find(impl_->root, id);
  if (!mi) return;
  // Setting the same value sends nothing; remove it first so the host hears
  // the state again.
  dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE);
  dbusmenu_menuitem_property_set_int(
      mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

// For example, "my_file" becomes "my__file", which a host shows as "my_file".
std::string escape_mnemonics(const std::string& caption) {
  std::string out;
  out.reserve(caption.size());
  for (char c : caption) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

}  // namespace corvenal
