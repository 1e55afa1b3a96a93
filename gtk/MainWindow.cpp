#include "gtk/MainWindow.h"

#include "gtk/BrowserForm.h"
#include "gtk/GtkDialogs.h"
#include "gtk/QmpScheme.h"
#include "gtk/RestrictedForm.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace Quillmark::Gtk {

using Runtime::TFormBorderStyle;
using Runtime::TPageAnswer;

namespace {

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

TPageAnswer ToPageAnswer(const Shared::TScriptResult& result) {
    using Shared::TScriptResultKind;
    switch (result.Kind) {
    case TScriptResultKind::None:
        return {TPageAnswer::TKind::NoDocument};
    case TScriptResultKind::Bool:
        return {TPageAnswer::TKind::Boolean, result.BoolValue};
    case TScriptResultKind::Number:
        return {TPageAnswer::TKind::Number, false, result.NumberValue};
    case TScriptResultKind::Text:
        return {TPageAnswer::TKind::Text, false, 0, result.TextValue};
    case TScriptResultKind::Failed:
        break;
    }
    return {TPageAnswer::TKind::Failed};
}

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
    FTrayIcon = NewTrayIcon();
    g_signal_connect(FTrayIcon, "activate", G_CALLBACK(OnTrayActivate), this);
}

TMainWindow::~TMainWindow() {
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
    }
    gtk_widget_show(FWindow);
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
void TMainWindow::ApplyGeometry() {
    auto* window = GTK_WINDOW(FWindow);
    if (FWidth <= 0 || FHeight <= 0) {
        return;
    }
    GdkGeometry geometry{};
    if (!FResizable) {
        // Earlier hints stay in force unless replaced: pin them to the size.
        gtk_widget_set_size_request(FWindow, FWidth, FHeight);
        geometry.min_width = geometry.max_width = FWidth;
        geometry.min_height = geometry.max_height = FHeight;
    } else {
        gtk_widget_set_size_request(FWindow, -1, -1);
        geometry.min_width = std::max(FLimits.MinWidth, 1);
        geometry.min_height = std::max(FLimits.MinHeight, 1);
        geometry.max_width = FLimits.MaxWidth > 0 ? FLimits.MaxWidth : G_MAXSHORT;
        geometry.max_height = FLimits.MaxHeight > 0 ? FLimits.MaxHeight : G_MAXSHORT;
    }
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_default_size(window, FWidth, FHeight);
    gtk_window_resize(window, FWidth, FHeight);
}

void TMainWindow::SetBorderStyle(TFormBorderStyle style) {
    auto* window = GTK_WINDOW(FWindow);
    GdkWindowTypeHint hint = GDK_WINDOW_TYPE_HINT_NORMAL;
    bool decorated = true;
    switch (style) {
    case TFormBorderStyle::None:
        decorated = false;
        FResizable = false;
        break;
    case TFormBorderStyle::Single:
        FResizable = false;
        break;
    case TFormBorderStyle::Sizeable:
        FResizable = true;
        break;
    case TFormBorderStyle::Dialog:
        FResizable = false;
        hint = GDK_WINDOW_TYPE_HINT_DIALOG;
        break;
    case TFormBorderStyle::ToolWindow:
        FResizable = false;
        hint = GDK_WINDOW_TYPE_HINT_UTILITY;
        break;
    case TFormBorderStyle::SizeToolWin:
        FResizable = true;
        hint = GDK_WINDOW_TYPE_HINT_UTILITY;
        break;
    }
    gtk_window_set_decorated(window, decorated);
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

void TMainWindow::Show() {
    if (FWindow != nullptr) {
        gtk_widget_show(FWindow);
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
    return ToPageAnswer(FBrowserForm->AppCanClose());
}

int TMainWindow::OnDeleteEvent(GtkWidget* /*widget*/, void* /*event*/, TMainWindow* self) {
    // TRUE keeps the window: the page refused.
    return self->FForm.CloseQuery() ? FALSE : TRUE;
}

int TMainWindow::OnKeyPress(GtkWidget* /*widget*/, void* event, TMainWindow* self) {
    const auto* key = static_cast<GdkEventKey*>(event);
    auto virtualKey = static_cast<std::uint16_t>(VirtualKeyFromKeyval(key->keyval));
    return self->FForm.FormKeyDown(virtualKey, ShiftStateOfModifiers(key->state)) ? TRUE : FALSE;
}

void TMainWindow::OnDestroy(GtkWidget* /*widget*/, TMainWindow* self) {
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

} // namespace Quillmark::Gtk
