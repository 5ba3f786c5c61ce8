/*
 * Puts a tray icon on the session bus and announces it to the watcher that tray hosts listen to.
 * create() exports the item and its menu, then starts three waits: for the menu to be readable on
 * the bus, for the item's own name, and for a watcher. Each of them ends in
 * register_with_watcher(), which sends only when all conditions hold, so they may finish in any
 * order. Later changes of tooltip or icon are stored first and then signalled, and hosts read the
 * new values back through property(). Callbacks carry a raw Impl pointer, so the destructor stops
 * them before the Impl goes.
 */
#include "platform/sni_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "corvenal/ground/log.hpp"
#include "platform/sni_menu.hpp"

namespace corvenal {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both for the export and as the item's Menu property, so that hosts look where the menu
// really is.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before method_call() runs. A property
// listed here needs an answer in property(), of exactly the declared type.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Shared by the whole process, so that two items of one process get different bus names.
std::atomic<int> item_counter{0};

// How long to wait for the menu's export: 250 checks 20 ms apart.
constexpr int kMenuChecks = 250;
// 250 checks have at most 249 pauses between them: about 5 seconds in all, plus the time the
// replies take.
constexpr guint kMenuCheckMs = 20;

// Builds the protocol's list of pixmaps: one entry, or an empty list when there are no pixels. The
// bytes are copied, so `argb` may change afterwards. At four bytes a pixel, a 22 by 22 icon gives
// 22 * 22 * 4 = 1936 bytes.
GVariant* pixmaps(const std::vector<uint8_t>& argb, int width, int height) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    g_variant_builder_add(
        &b, "(ii@ay)", width, height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

// Takes over the error and frees it, so the text is copied out first. Accepts null.
std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

}  // namespace

struct SniTray::Impl {
  TrayEvents events;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Passed to the asynchronous bus calls; cancelling it tells their replies that the Impl may be
  // gone.
  GCancellable* cancel = g_cancellable_new();
  // For this id and the others below, 0 means there is nothing to undo; the destructor relies on
  // that.
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  bool watcher_present = false;
  bool said_no_host = false;      // the log said no host runs, and has not heard of one since
  bool registration_due = false;  // a watcher appeared and has not heard of us
  bool menu_ready = false;
  // Counts finished checks that did not find the menu.
  int menu_checks = 0;
  guint menu_timer = 0;
  std::string name;
  std::string tooltip;
  std::vector<uint8_t> argb;  // current icon, network-order ARGB32
  int width = 0, height = 0;
  std::unique_ptr<DbusMenuExport> menu;

  // Broadcasts to all listeners, and does nothing until the item is exported. NewToolTip and
  // NewIcon carry no value: the host reads the property again.
  void emit(const char* signal, GVariant* args = nullptr) {
    if (!conn || !object_id) return;
    g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemIface, signal, args, nullptr);
  }

  // The menu library exports its object once its own bus request is done;
  // a host that reads the menu right after our registration must find it.
  void wait_for_menu() {
    // Calls our own unique name through the bus, so the check sees what a host would see. The
    // unique name works at once, while the item's own name may still be pending.
    g_dbus_connection_call(
        conn, g_dbus_connection_get_unique_name(conn), kMenuPath,
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          GError* e = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          // Cancelled means the destructor has run: `self` must not be touched from here on.
          if (!r && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(e);
            return;
          }
          // Other errors, such as no object at that path yet, count as one failed check and lead
          // to another try.
          if (e) g_error_free(e);
          auto* impl = static_cast<Impl*>(self);
          bool exported = false;
          if (r) {
            const gchar* xml = nullptr;
            g_variant_get(r, "(&s)", &xml);
            // `xml` points into `r`, so it is searched before `r` is released.
            exported = xml && std::strstr(xml, "com.canonical.dbusmenu");
            g_variant_unref(r);
          }
          // The counter moves only when the menu was not found. The 250th miss gives up waiting
          // and registers anyway, so a slow menu delays the icon but doesn't keep it away.
          if (exported || ++impl->menu_checks >= kMenuChecks) {
            if (!exported) log::get("corvenal")->warn("tray menu not on the bus yet; going on");
            impl->menu_ready = true;
            impl->register_with_watcher();
            return;
          }
          impl->menu_timer = g_timeout_add(
              kMenuCheckMs,
              [](gpointer self) -> gboolean {
                auto* impl = static_cast<Impl*>(self);
                // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first;
                // otherwise the destructor would remove a source that no longer exists.
                impl->menu_timer = 0;
                impl->wait_for_menu();
                return G_SOURCE_REMOVE;
              },
              impl);
        },
        this);
  }

  // Once per watcher: a menu change reaches the host as the menu's own
  // LayoutUpdated, not as a new registration.
  void register_with_watcher() {
    // If the name comes first, then the watcher, then the menu, the first two calls return here
    // and the third one sends.
    if (!name_owned || !watcher_present || !menu_ready || !registration_due) return;
    // Cleared before sending, so that a later call for the same watcher sends nothing more.
    registration_due = false;
    g_dbus_connection_call(
        conn, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
        [](GObject* src, GAsyncResult* res, gpointer) {
          // Gets no Impl, so it may run after the tray is gone. A failure is only logged; the next
          // attempt comes when a watcher appears again.
          GError* e = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
          if (r) {
            g_variant_unref(r);
          } else if (!g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::get("corvenal")->warn("tray registration failed: {}", e->message);
          }
          if (e) g_error_free(e);
        },
        nullptr);
  }

  // Returns a new value for GDBus to take, or null for an unknown name.
  GVariant* property(const char* p) {
    const std::string_view n = p;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("corvenal");
    if (n == "Title") return g_variant_new_string("Corvenal");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "IconThemePath" || n == "AttentionIconName" ||
        n == "OverlayIconName" || n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "IconPixmap") return pixmaps(argb, width, height);
    if (n == "AttentionIconPixmap" || n == "OverlayIconPixmap") return pixmaps({}, 0, 0);
    // The fields are icon name, icon pixels, title and text; our tooltip goes out as the title.
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}, 0, 0), tooltip.c_str(), "");
    }
    // False tells the host to send a left click as Activate instead of opening the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* prop, GError** error, gpointer self) {
    // GDBus expects the error to be set whenever null is returned.
    GVariant* v = static_cast<Impl*>(self)->property(prop);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return v;
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                          gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Every method is answered, also those that do nothing here, and before the action runs, so
    // the host doesn't wait for it.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The host draws the menu itself from the exported layout; only the
    // primary click does something of ours.
    if (g_strcmp0(method, "Activate") == 0 && impl->events.on_activate) impl->events.on_activate();
  }
};

// In process 4120 the first item is named "org.kde.StatusNotifierItem-4120-1" and the second ends
// in "-2".
SniTray::SniTray(TrayEvents events) : impl_(std::make_unique<Impl>()) {
  impl_->events = std::move(events);
  impl_->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                std::to_string(++item_counter);
}

SniTray::~SniTray() {
  // Comes first, so that replies still on their way end as cancelled and leave the Impl alone.
  g_cancellable_cancel(impl_->cancel);
  if (impl_->menu_timer) g_source_remove(impl_->menu_timer);
  if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
  if (impl_->own_id) g_bus_unown_name(impl_->own_id);
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->conn, impl_->object_id);
  // Clicks still queued for the menu find it gone and never reach the Impl. The connection is
  // released only after everything that was set up on it.
  impl_->menu.reset();
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  if (impl_->conn) g_object_unref(impl_->conn);
  g_object_unref(impl_->cancel);
}

std::string SniTray::bus_name() const { return impl_->name; }

Status<> SniTray::create(const TrayIconImage& icon, const std::string& tooltip, const Menu& menu) {
  if (impl_->conn) return err("the tray icon exists already");
  GError* e = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!conn) return err("couldn't reach the session bus: " + take_error(e));
  impl_->conn = conn;
  // On this and later failures the method just returns; the destructor releases whatever was set
  // up so far.
  impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, &e);
  if (!impl_->node) return err("tray interface: " + take_error(e));

  // property() reads these values, so they are filled in before the object goes on the bus.
  impl_->tooltip = tooltip;
  impl_->argb = to_argb32_network(icon);
  impl_->width = static_cast<int>(icon.width);
  impl_->height = static_cast<int>(icon.height);

  // There is no setter because every property in the description is read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::method_call, &Impl::get_property, nullptr, {}};
  impl_->object_id = g_dbus_connection_register_object(conn, kItemPath, impl_->node->interfaces[0],
                                                       &vtable, impl_.get(), nullptr, &e);
  if (!impl_->object_id) return err("couldn't export the tray icon: " + take_error(e));

  // The menu lives on the same (shared) session connection as the item.
  Impl* impl = impl_.get();
  impl_->menu = std::make_unique<DbusMenuExport>(kMenuPath, [impl](const std::string& id) {
    if (impl->events.on_menu) impl->events.on_menu(id);
  });
  impl_->menu->set(menu);
  impl_->wait_for_menu();

  // The two callbacks come later from the main loop. While the name is lost, name_owned keeps a
  // registration from being sent.
  impl_->own_id = g_bus_own_name_on_connection(
      conn, impl_->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->name_owned = true;
        impl->register_with_watcher();
      },
      [](GDBusConnection*, const gchar* name, gpointer self) {
        static_cast<Impl*>(self)->name_owned = false;
        log::get("corvenal")->warn("tray icon lost its bus name {}", name);
      },
      impl_.get(), nullptr);
  impl_->watch_id = g_bus_watch_name_on_connection(
      conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->watcher_present = true;
        impl->registration_due = true;  // again each time a watcher appears
        // Logged only after the message that no host runs; a watcher that is there from the start
        // brings no line.
        if (impl->said_no_host) {
          impl->said_no_host = false;
          log::get("corvenal")->info("a notification-area host started; the tray icon shows there");
        }
        impl->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        // Also called at once when no watcher runs: without a word the icon
        // would just be missing.
        auto* impl = static_cast<Impl*>(self);
        impl->watcher_present = false;
        if (impl->said_no_host) return;
        impl->said_no_host = true;
        log::get("corvenal")
            ->info(
                "no notification-area host is running (nothing owns {}); the tray icon will show "
                "when one starts",
                kWatcherName);
      },
      impl_.get(), nullptr);
  // Success means the item is exported. The registration follows from the main loop, and its
  // failure is only logged.
  return ok_unit();
}

Status<> SniTray::set_menu(const Menu& menu) {
  if (!impl_->menu) return err("no tray icon");
  impl_->menu->set(menu);  // the exported object stays; hosts get LayoutUpdated
  return ok_unit();
}

Status<> SniTray::set_tooltip(const std::string& tooltip) {
  if (!impl_->conn) return err("no tray icon");
  // An unchanged tooltip sends no signal, so this may be called on every refresh.
  if (tooltip == impl_->tooltip) return ok_unit();
  impl_->tooltip = tooltip;
  impl_->emit("NewToolTip");
  return ok_unit();
}

Status<> SniTray::set_icon(const TrayIconImage& icon) {
  if (!impl_->conn) return err("no tray icon");
  auto argb = to_argb32_network(icon);
  if (argb == impl_->argb) return ok_unit();
  // Pixels and size are all replaced before the signal, because the host reads them back together
  // as one IconPixmap.
  impl_->argb = std::move(argb);
  impl_->width = static_cast<int>(icon.width);
  impl_->height = static_cast<int>(icon.height);
  impl_->emit("NewIcon");
  return ok_unit();
}

void SniTray::show_check(const std::string& id, bool checked) {
  if (impl_->menu) impl_->menu->show_check(id, checked);
}

}  // namespace corvenal
