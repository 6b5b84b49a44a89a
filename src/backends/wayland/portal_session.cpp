#include "backends/wayland/portal_session.h"

#include <gio/gio.h>
#include <libportal/portal.h>
#include <unistd.h>

#include <cassert>
#include <future>
#include <thread>

#include "sync/mutex.h"

namespace tamsel::wayland {
namespace {

// How long a session that is given up waits for the user to answer an open
// chooser before it withdraws the request.
constexpr guint kAnswerGraceSeconds = 5;

}  // namespace

struct PortalSession::Impl {
  GMainContext* const context = g_main_context_new();
  GMainLoop* const loop = g_main_loop_new(context, FALSE);
  GCancellable* const cancellable = g_cancellable_new();
  std::thread thread;
  ThreadRole portalThread;
  XdpPortal* portal GUARDED_BY(portalThread) = nullptr;
  XdpSession* session GUARDED_BY(portalThread) = nullptr;
  gulong closedHandler GUARDED_BY(portalThread) = 0;
  GDBusConnection* bus GUARDED_BY(portalThread) = nullptr;
  guint closedSubscription GUARDED_BY(portalThread) = 0;
  Started started GUARDED_BY(portalThread);
  Closed closed GUARDED_BY(portalThread);
  // A start is under way: the portal has not answered it yet.
  bool startPending GUARDED_BY(portalThread) = false;
  uint32_t cursorModes GUARDED_BY(portalThread) = 0;
  bool pointerEmbedded GUARDED_BY(portalThread) = false;
  bool pointerMetadata GUARDED_BY(portalThread) = false;
  // The session is being given up: the loop ends once the start is answered.
  bool quitOnAnswer GUARDED_BY(portalThread) = false;

  // For what the loop dispatches: it runs there while the loop owns the context.
  void onPortalThread() const ASSERT_CAPABILITY(portalThread) {
    assert(g_main_context_is_owner(context));
    portalThread.assertHere();
  }

  // Runs `f` on the portal thread and waits for it.
  void runAndWait(std::function<void()> f) {
    std::promise<void> done;
    invoke([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void invoke(std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void finishStart(Result<CastStart> result) REQUIRES(portalThread) {
    startPending = false;
    if (started) {
      Started s = std::move(started);
      started = nullptr;
      s(std::move(result));
    } else if (result.ok()) {
      close(result.value().pipewireFd);  // nobody waits for it any more
    }
    if (quitOnAnswer) g_main_loop_quit(loop);
  }

  // xdg-desktop-portal-gnome 43 crashes when a request is withdrawn while
  // its chooser is open (and the desktop's next casts fail): a session given
  // up during its start lets the user answer first, for a bounded time.
  void giveUp() REQUIRES(portalThread) {
    started = nullptr;
    closed = nullptr;
    if (!startPending) {
      g_main_loop_quit(loop);
      return;
    }
    quitOnAnswer = true;
    GSource* grace = g_timeout_source_new_seconds(kAnswerGraceSeconds);
    g_source_set_callback(
        grace,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->onPortalThread();
          g_cancellable_cancel(self->cancellable);  // libportal sends Request.Close
          g_main_loop_quit(self->loop);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(grace, context);
    g_source_unref(grace);
  }

  void fail(const char* what, GError* error) REQUIRES(portalThread) {
    std::string reason = what;
    if (error) {
      reason += ": ";
      reason += error->message;
      g_error_free(error);
    }
    finishStart(Error{reason});
  }

  static void onCreated(GObject* source, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->onPortalThread();
    GError* error = nullptr;
    XdpSession* session = xdp_portal_create_screencast_session_finish(XDP_PORTAL(source), res, &error);
    if (!session) return self->fail("the screen-cast portal refused a session", error);
    self->session = session;
    xdp_session_start(session, nullptr, self->cancellable, onStarted, self);
  }

  static void onStarted(GObject*, GAsyncResult* res, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->onPortalThread();
    GError* error = nullptr;
    if (!xdp_session_start_finish(self->session, res, &error)) {
      return self->fail("the screen cast was not started", error);
    }
    CastStart start;
    start.cursorModes = self->cursorModes;
    start.pointerEmbedded = self->pointerEmbedded;
    start.pointerMetadata = self->pointerMetadata;
    GVariant* streams = xdp_session_get_streams(self->session);
    if (!streams || g_variant_n_children(streams) == 0) {
      return self->fail("the portal chose no stream", nullptr);
    }
    GVariant* props = nullptr;
    g_variant_get_child(streams, 0, "(u@a{sv})", &start.node, &props);
    int32_t a = 0, b = 0;
    if (g_variant_lookup(props, "position", "(ii)", &a, &b)) start.position = std::make_pair(a, b);
    if (g_variant_lookup(props, "size", "(ii)", &a, &b)) {
      start.width = a;
      start.height = b;
    }
    g_variant_unref(props);
    if (char* token = xdp_session_get_restore_token(self->session)) {
      start.restoreToken = token;
      g_free(token);
    }
    start.pipewireFd = xdp_session_open_pipewire_remote(self->session);
    if (start.pipewireFd < 0) return self->fail("the portal gave no PipeWire connection", nullptr);
    self->closedHandler = g_signal_connect(self->session, "closed", G_CALLBACK(onClosed), self);
    // libportal 0.6 listens for the session's Closed signal without asking
    // the bus to route it, so it never hears it; this subscription does ask.
    // This process has one session, so any Closed of the portal is ours.
    self->closedSubscription = g_dbus_connection_signal_subscribe(
        self->bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Session", "Closed", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          onClosed(nullptr, data);
        },
        self, nullptr);
    self->finishStart(std::move(start));
  }

  static void onClosed(XdpSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->onPortalThread();
    if (self->closed) {
      Closed c = std::move(self->closed);
      self->closed = nullptr;
      c();
    }
  }
};

PortalSession::PortalSession() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] {
    impl->portalThread.assertHere();
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    // Whatever the last callbacks left: the session, the portal and any
    // pending async results, released here, where they were made.
    if (impl->session) {
      if (impl->closedHandler) g_signal_handler_disconnect(impl->session, impl->closedHandler);
      if (xdp_session_get_session_state(impl->session) != XDP_SESSION_CLOSED) xdp_session_close(impl->session);
      g_object_unref(impl->session);
    }
    if (impl->closedSubscription) g_dbus_connection_signal_unsubscribe(impl->bus, impl->closedSubscription);
    if (impl->portal) g_object_unref(impl->portal);
    if (impl->bus) g_object_unref(impl->bus);
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
}

PortalSession::~PortalSession() {
  Impl* impl = impl_.get();
  impl->runAndWait([impl] {
    impl->onPortalThread();
    impl->giveUp();
  });
  impl->thread.join();
  g_object_unref(impl->cancellable);
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->context);
}

namespace {

// The cursor modes the portal offers: its AvailableCursorModes property,
// which the front end takes from the desktop's backend. 0 when it cannot be
// read (no portal, or one without the property).
uint32_t availableCursorModes(GDBusConnection* bus, GCancellable* cancellable) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "AvailableCursorModes"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, nullptr);
  if (!reply) return 0;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const uint32_t modes = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return modes;
}

}  // namespace

void PortalSession::start(CastSource source, std::optional<std::string> restoreToken, bool showPointer,
                          Started started, Closed closed) {
  Impl* impl = impl_.get();
  impl->invoke([impl, source, showPointer, token = std::move(restoreToken), started = std::move(started),
                closed = std::move(closed)]() mutable {
    impl->onPortalThread();
    impl->started = std::move(started);
    impl->closed = std::move(closed);
    impl->startPending = true;
    // libportal takes the session bus for granted; without one it would
    // fail later in ways that say less.
    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, impl->cancellable, &error);
    if (!impl->bus) return impl->fail("cannot reach the session bus", error);
    impl->portal = xdp_portal_new();
    const bool monitor = source == CastSource::Monitor;
    // The front end refuses a mode its backend does not offer, so the modes
    // are asked first, and only when the pointer is wanted.
    impl->cursorModes = showPointer ? availableCursorModes(impl->bus, impl->cancellable) : 0;
    impl->pointerEmbedded = (impl->cursorModes & kCursorEmbedded) != 0;
    impl->pointerMetadata = !impl->pointerEmbedded && (impl->cursorModes & kCursorMetadata) != 0;
    xdp_portal_create_screencast_session(
        impl->portal, monitor ? XDP_OUTPUT_MONITOR : XDP_OUTPUT_WINDOW, XDP_SCREENCAST_FLAG_NONE,
        impl->pointerEmbedded   ? XDP_CURSOR_MODE_EMBEDDED
        : impl->pointerMetadata ? XDP_CURSOR_MODE_METADATA
                                : XDP_CURSOR_MODE_HIDDEN,
        XDP_PERSIST_MODE_PERSISTENT,
        token ? token->c_str() : nullptr, impl->cancellable, Impl::onCreated, impl);
  });
}

}  // namespace tamsel::wayland
