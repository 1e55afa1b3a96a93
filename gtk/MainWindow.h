#pragma once

#include "runtime/MainForm.h"
#include "runtime/WindowFrame.h"

#include <memory>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace Quillmark::Gtk {

class TBrowserForm;

// The main window on GTK: a top-level window shaped by TMainForm, the browser window packed
// into it, and the tray icon. Sizes and limits of the settings are outer sizes: once the window
// manager has said how large its frame is, the window's own size is what lies inside it.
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
    static int OnViewKeyPress(GtkWidget* view, void* event, TMainWindow* self);
    static void OnDestroy(GtkWidget* widget, TMainWindow* self);
    static void OnTrayActivate(GtkStatusIcon* icon, TMainWindow* self);
    static int OnPropertyNotify(GtkWidget* widget, void* event, TMainWindow* self);
    static int OnFrameWaitOver(void* self);
    // Size limits, and with resize also the size, from the outer values less the frame.
    void ApplyGeometry(bool resize = true);
    void FrameExtentsChanged();
    // Shows the window; the first time centred on the screen, frame included, when the frame
    // is known.
    void ShowNow();
    bool IsPageView(GtkWidget* widget) const;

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
    Runtime::TFrameExtents FFrame;
    bool FFrameKnown = false;
    // The first showing waits for the window manager's word on the frame, for a while.
    bool FShowPending = false;
    bool FShownOnce = false;
    unsigned FFrameWait = 0;
    // The last key press the page's view received: the engine hands an unhandled one back.
    struct TKeyStamp {
        unsigned Time = 0;
        unsigned Code = 0;
        unsigned KeyValue = 0;
        bool operator==(const TKeyStamp&) const = default;
    };
    TKeyStamp FLastViewKey;
};

} // namespace Quillmark::Gtk
