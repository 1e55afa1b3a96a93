#include "gtk/MainWindow.h"

#include "gtk/BrowserForm.h"
#include "gtk/GtkDialogs.h"
#include "gtk/QmpScheme.h"
#include "gtk/RestrictedForm.h"
#include "gtk/WindowFrameX11.h"
#include "runtime/BrowserWindow.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace Quillmark::Gtk {

using Runtime::TFormBorderStyle;
using Runtime::TPageAnswer;

namespace {

// How long the first showing waits for the window manager to say how large the frame will be.
constexpr guint kFrameWaitMs = 500;

// GtkStatusIcon is deprecated in favour of desktop-specific tray protocols, but it is the one
// tray icon GTK 3 itself offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* NewTrayIcon() {
    GtkStatusIcon* icon = nullptr;
    if (GdkPixbuf* pixbuf = LoadProgramIcon()) {
        icon = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
    } else {
        icon = gtk_status_icon_new_from_icon_name("application-x-executable");
    }
    gtk_status_icon_set_visible(icon, FALSE);
    return icon;
}
void SetTrayVisible(GtkStatusIcon* icon, bool visible) {
    gtk_status_icon_set_visible(icon, visible);
}
void SetTrayTooltip(GtkStatusIcon* icon, const char* text) {
    gtk_status_icon_set_tooltip_text(icon, text);
}
G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace

TMainWindow::TMainWindow(Runtime::TMainFormContext context) : FForm(std::move(context)) {
    FWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(FWindow);
    if (GdkPixbuf* icon = LoadProgramIcon()) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    gtk_window_set_position(GTK_WINDOW(FWindow), GTK_WIN_POS_CENTER);
    g_signal_connect(FWindow, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(FWindow, "key-press-event", G_CALLBACK(OnKeyPress), this);
    g_signal_connect(FWindow, "destroy", G_CALLBACK(OnDestroy), this);
    // The window manager states its frame in a property of the window.
    gtk_widget_add_events(FWindow, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(FWindow, "property-notify-event", G_CALLBACK(OnPropertyNotify), this);
    FTrayIcon = NewTrayIcon();
    g_signal_connect(FTrayIcon, "activate", G_CALLBACK(OnTrayActivate), this);
}

TMainWindow::~TMainWindow() {
    if (FFrameWait != 0) {
        g_source_remove(FFrameWait);
    }
    FreeBrowserWindow();
    if (FTrayIcon != nullptr) {
        g_signal_handlers_disconnect_by_data(FTrayIcon, this);
        SetTrayVisible(FTrayIcon, false);
        g_object_unref(FTrayIcon);
    }
    if (FWindow != nullptr) {
        g_signal_handlers_disconnect_by_data(FWindow, this);
        gtk_widget_destroy(FWindow);
        g_object_unref(FWindow);
    }
}

GtkWindow* TMainWindow::Window() const {
    return GTK_WINDOW(FWindow);
}

bool TMainWindow::Create() {
    return FForm.FormCreate(*this);
}

void TMainWindow::Run() {
    if (FForm.Closed() || FWindow == nullptr) {
        return;
    }
    if (FMaximized) {
        gtk_window_maximize(GTK_WINDOW(FWindow));
        gtk_widget_show(FWindow);
    } else if (RequestFrameExtents(FWindow)) {
        // Shown at its outer size from the first moment, without a visible resize.
        FShowPending = true;
        FFrameWait = g_timeout_add(kFrameWaitMs, OnFrameWaitOver, this);
    } else {
        gtk_widget_show(FWindow);
    }
    FRunning = true;
    gtk_main();
    FRunning = false;
}

void TMainWindow::ApplyStyle(std::u16string_view themeName) {
    Shared::TStylesUtils::TrySetStyle(themeName, true);
}

bool TMainWindow::RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) {
    return CheckAccessPassword(password, caption);
}

void TMainWindow::SetCaption(std::u16string_view caption) {
    gtk_window_set_title(GTK_WINDOW(FWindow), Shared::Utf16ToUtf8(caption).c_str());
}

void TMainWindow::SetOuterSize(int width, int height) {
    FWidth = width;
    FHeight = height;
    ApplyGeometry();
}

void TMainWindow::SetSizeLimits(const Runtime::TSizeConstraints& limits) {
    FLimits = limits;
    ApplyGeometry();
}

// A window that the reader may not resize is held at its size by its size request: GTK sizes a
// non-resizable window to what it requests.
void TMainWindow::ApplyGeometry(bool resize) {
    auto* window = GTK_WINDOW(FWindow);
    if (FWidth <= 0 || FHeight <= 0) {
        return;
    }
    const auto client = Runtime::ClientGeometry(FWidth, FHeight, FLimits, FFrame);
    GdkGeometry geometry{};
    if (!FResizable) {
        // Earlier hints stay in force unless replaced: pin them to the size.
        gtk_widget_set_size_request(FWindow, client.Width, client.Height);
        geometry.min_width = geometry.max_width = client.Width;
        geometry.min_height = geometry.max_height = client.Height;
    } else {
        gtk_widget_set_size_request(FWindow, -1, -1);
        geometry.min_width = client.Limits.MinWidth;
        geometry.min_height = client.Limits.MinHeight;
        geometry.max_width = client.Limits.MaxWidth > 0 ? client.Limits.MaxWidth : G_MAXSHORT;
        geometry.max_height = client.Limits.MaxHeight > 0 ? client.Limits.MaxHeight : G_MAXSHORT;
    }
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (resize) {
        gtk_window_set_default_size(window, client.Width, client.Height);
        gtk_window_resize(window, client.Width, client.Height);
    }
}

// The first report sets the start size inside the frame; a later one (the frame changes with
// the window's state) moves only the limits and leaves the size the reader gave it.
void TMainWindow::FrameExtentsChanged() {
    const auto frame = ReadFrameExtents(FWindow);
    if (!frame || (FFrameKnown && *frame == FFrame)) {
        return;
    }
    const bool first = !FFrameKnown;
    FFrame = *frame;
    FFrameKnown = true;
    if (!FMaximized) {
        ApplyGeometry(first);
    }
    if (FShowPending) {
        ShowNow();
    }
}

void TMainWindow::ShowNow() {
    FShowPending = false;
    if (FFrameWait != 0) {
        g_source_remove(FFrameWait);
        FFrameWait = 0;
    }
    if (FWindow == nullptr) {
        return;
    }
    if (FFrameKnown && !FMaximized && !FShownOnce) {
        auto* window = GTK_WINDOW(FWindow);
        GdkDisplay* display = gtk_widget_get_display(FWindow);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
            monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor != nullptr) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            int width = 0;
            int height = 0;
            gtk_window_get_size(window, &width, &height);
            const auto origin = Runtime::CentredOrigin(area.x, area.y, area.width, area.height,
                                                       width + FFrame.Left + FFrame.Right,
                                                       height + FFrame.Top + FFrame.Bottom);
            // The window's gravity places its frame's corner here.
            gtk_window_move(window, origin.X, origin.Y);
        }
    }
    FShownOnce = true;
    gtk_widget_show(FWindow);
}

void TMainWindow::SetBorderStyle(TFormBorderStyle style) {
    auto* window = GTK_WINDOW(FWindow);
    const auto traits = Runtime::BorderTraits(style);
    FResizable = traits.Resizable;
    GdkWindowTypeHint hint = GDK_WINDOW_TYPE_HINT_NORMAL;
    switch (traits.Kind) {
    case Runtime::TWindowKind::Normal:
        break;
    case Runtime::TWindowKind::Dialog:
        hint = GDK_WINDOW_TYPE_HINT_DIALOG;
        break;
    case Runtime::TWindowKind::Tool:
        hint = GDK_WINDOW_TYPE_HINT_UTILITY;
        break;
    }
    gtk_window_set_decorated(window, traits.Decorated);
    gtk_window_set_type_hint(window, hint);
    gtk_window_set_resizable(window, FResizable);
    ApplyGeometry();
}

void TMainWindow::SetMaximizedBorderless() {
    gtk_window_set_decorated(GTK_WINDOW(FWindow), FALSE);
    FMaximized = true;
}

void TMainWindow::SetKeepAbove(bool keepAbove) {
    gtk_window_set_keep_above(GTK_WINDOW(FWindow), keepAbove);
}

void TMainWindow::SetTrayIconVisible(bool visible) {
    SetTrayVisible(FTrayIcon, visible);
}

void TMainWindow::SetTrayIconHint(std::u16string_view hint) {
    SetTrayTooltip(FTrayIcon, Shared::Utf16ToUtf8(hint).c_str());
}

// The tray's way back: a window that the reader minimised from its title bar before the tray
// hid it comes back restored, and in front.
void TMainWindow::Show() {
    if (FWindow != nullptr) {
        gtk_window_deiconify(GTK_WINDOW(FWindow));
        ShowNow();
        gtk_window_present(GTK_WINDOW(FWindow));
    }
}

void TMainWindow::Hide() {
    if (FWindow != nullptr) {
        gtk_widget_hide(FWindow);
    }
}

void TMainWindow::Close() {
    if (FWindow != nullptr) {
        gtk_window_close(GTK_WINDOW(FWindow));
    }
}

void TMainWindow::CreateBrowserWindow(std::u16string_view url) {
    FBrowserForm = std::make_unique<TBrowserForm>(GTK_WINDOW(FWindow), FForm);
    GtkWidget* widget = FBrowserForm->Widget();
    gtk_container_add(GTK_CONTAINER(FWindow), widget);
    gtk_widget_show_all(widget);
    FBrowserForm->OnKeyDown = [this](unsigned& key, unsigned shift) {
        auto virtualKey = static_cast<std::uint16_t>(key);
        if (FForm.WebBrowserKeyDown(virtualKey, shift)) {
            key = 0;
        }
    };
    g_signal_connect(FBrowserForm->WebBrowser(), "key-press-event", G_CALLBACK(OnViewKeyPress),
                     this);
    FBrowserForm->Navigate(url);
}

void TMainWindow::ReloadPage() {
    if (FBrowserForm) {
        webkit_web_view_reload(FBrowserForm->WebBrowser());
    }
}

void TMainWindow::FreeBrowserWindow() {
    if (!FBrowserForm) {
        return;
    }
    if (FWindow != nullptr) {
        GtkWidget* widget = FBrowserForm->Widget();
        if (widget != nullptr && gtk_widget_get_parent(widget) == FWindow) {
            gtk_container_remove(GTK_CONTAINER(FWindow), widget);
        }
    }
    FBrowserForm.reset();
    // The scheme is unregistered next; no worker may then be waiting for this thread.
    FinishPendingQmpStarts();
}

TPageAnswer TMainWindow::AskPageCanClose() {
    if (!FBrowserForm) {
        return {TPageAnswer::TKind::NoDocument};
    }
    return Runtime::PageAnswerOf(FBrowserForm->AppCanClose());
}

int TMainWindow::OnDeleteEvent(GtkWidget* /*widget*/, void* /*event*/, TMainWindow* self) {
    // TRUE keeps the window: the page refused.
    return self->FForm.CloseQuery() ? FALSE : TRUE;
}

bool TMainWindow::IsPageView(GtkWidget* widget) const {
    return FBrowserForm && widget == GTK_WIDGET(FBrowserForm->WebBrowser());
}

int TMainWindow::OnKeyPress(GtkWidget* widget, void* event, TMainWindow* self) {
    auto* key = static_cast<GdkEventKey*>(event);
    // A transient part of the window (the find bar, a popover) takes its keys first, so that
    // Escape there puts that part away and leaves the book open. The page's view answers keys
    // only later, from its web process: it is asked after the window's own keys.
    auto* window = GTK_WINDOW(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus != nullptr && !self->IsPageView(focus)) {
        // A key the page left unhandled comes back from the engine once more; when the page
        // opened the find bar meanwhile (webFind on a key), it must not be typed there, and the
        // engine must see it again, or it forwards the next key of the page instead.
        const TKeyStamp stamp{key->time, key->hardware_keycode, key->keyval};
        if (self->FBrowserForm && stamp == self->FLastViewKey) {
            gtk_widget_event(GTK_WIDGET(self->FBrowserForm->WebBrowser()),
                             reinterpret_cast<GdkEvent*>(key));
            self->FLastViewKey = {};
            return TRUE;
        }
        if (gtk_window_propagate_key_event(window, key)) {
            return TRUE;
        }
    }
    auto virtualKey = static_cast<std::uint16_t>(VirtualKeyFromKeyval(key->keyval));
    return self->FForm.FormKeyDown(virtualKey, ShiftStateOfModifiers(key->state)) ? TRUE : FALSE;
}

int TMainWindow::OnViewKeyPress(GtkWidget* /*view*/, void* event, TMainWindow* self) {
    const auto* key = static_cast<GdkEventKey*>(event);
    self->FLastViewKey = {key->time, key->hardware_keycode, key->keyval};
    return FALSE;
}

void TMainWindow::OnDestroy(GtkWidget* /*widget*/, TMainWindow* self) {
    // The page may close the window before it was ever shown.
    self->FShowPending = false;
    if (self->FFrameWait != 0) {
        g_source_remove(self->FFrameWait);
        self->FFrameWait = 0;
    }
    self->FreeBrowserWindow();
    if (self->FWindow != nullptr) {
        g_object_unref(self->FWindow);
        self->FWindow = nullptr;
    }
    if (self->FRunning) {
        gtk_main_quit();
    }
}

void TMainWindow::OnTrayActivate(GtkStatusIcon* /*icon*/, TMainWindow* self) {
    self->FForm.TrayIconClick();
}

int TMainWindow::OnPropertyNotify(GtkWidget* /*widget*/, void* event, TMainWindow* self) {
    const auto* property = static_cast<GdkEventProperty*>(event);
    if (property->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) {
        self->FrameExtentsChanged();
    }
    return FALSE;
}

int TMainWindow::OnFrameWaitOver(void* data) {
    auto* self = static_cast<TMainWindow*>(data);
    self->FFrameWait = 0;
    if (self->FShowPending) {
        self->ShowNow();
    }
    return G_SOURCE_REMOVE;
}

} // namespace Quillmark::Gtk
