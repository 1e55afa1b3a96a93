#pragma once

#include "runtime/MainForm.h"

#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace Quillmark::Gtk {

class TBrowserForm;

// The main window on GTK: a top-level window shaped by TMainForm, the browser window packed
// into it, and the tray icon. The window's own size stands for the outer size of the settings;
// the window manager's frame lies outside it.
class TMainWindow final : public Runtime::IMainWindowView {
public:
    explicit TMainWindow(Runtime::TMainFormContext context);
    ~TMainWindow() override;
    TMainWindow(const TMainWindow&) = delete;
    TMainWindow& operator=(const TMainWindow&) = delete;

    // Runs the form's creation; false when the reader cancelled the password prompt.
    bool Create();
    // Shows the window (centred, or maximised) and runs the main loop until it has closed.
    void Run();

    Runtime::TMainForm& Form() { return FForm; }
    // Loads the page shown again (an author's preview after a file changed).
    void ReloadPage();
    GtkWindow* Window() const;

    // --- IMainWindowView ---
    void ApplyStyle(std::u16string_view themeName) override;
    bool RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) override;
    void SetCaption(std::u16string_view caption) override;
    void SetOuterSize(int width, int height) override;
    void SetSizeLimits(const Runtime::TSizeConstraints& limits) override;
    void SetBorderStyle(Runtime::TFormBorderStyle style) override;
    void SetMaximizedBorderless() override;
    void SetKeepAbove(bool keepAbove) override;
    void SetTrayIconVisible(bool visible) override;
    void SetTrayIconHint(std::u16string_view hint) override;
    void Show() override;
    void Hide() override;
    void Close() override;
    void CreateBrowserWindow(std::u16string_view url) override;
    void FreeBrowserWindow() override;
    Runtime::TPageAnswer AskPageCanClose() override;

private:
    static int OnDeleteEvent(GtkWidget* widget, void* event, TMainWindow* self);
    static int OnKeyPress(GtkWidget* widget, void* event, TMainWindow* self);
    static void OnDestroy(GtkWidget* widget, TMainWindow* self);
    static void OnTrayActivate(GtkStatusIcon* icon, TMainWindow* self);
    void ApplyGeometry();

    Runtime::TMainForm FForm;
    GtkWidget* FWindow = nullptr;
    GtkStatusIcon* FTrayIcon = nullptr;
    std::unique_ptr<TBrowserForm> FBrowserForm;
    Runtime::TSizeConstraints FLimits;
    int FWidth = 0;
    int FHeight = 0;
    bool FResizable = true;
    bool FMaximized = false;
    bool FRunning = false;
};

} // namespace Quillmark::Gtk
