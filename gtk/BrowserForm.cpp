/*
 * Places one WebKit view in a GTK widget tree and answers for it. The embedded form sits in the
 * main window. Page windows, made when a page opens a window, get their own top-level window and
 * are owned by a process-wide list. Build connects the view's signals to handlers that read the
 * form's TImpl, and the engine maps the view back to the form for module requests. Work that must
 * not run inside a signal or a page's script call, such as closing, find, print and error reports,
 * is deferred to an idle callback with at most one pending per kind, and the destructor removes
 * any that are still pending.
 */
#include "gtk/BrowserForm.h"

#include "gtk/BrowserEngine.h"
#include "gtk/GtkDialogs.h"
#include "gtk/PrintPreview.h"
#include "platform/gio/BridgeSocket.h"
#include "runtime/BrowserWindow.h"
#include "runtime/HistoryKeys.h"
#include "runtime/Navigation.h"
#include "shared/GlobalMainForm.h"
#include "shared/Text.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace Quillmark::Gtk {

using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

namespace {

// Owns the form of every page window. A form stays here until DestroyPageWindows, even after its
// window has closed.
std::vector<std::unique_ptr<TBrowserForm>>& PageWindows() {
    static std::vector<std::unique_ptr<TBrowserForm>> windows;
    return windows;
}

// Shown modally with no parent. The title is the application name, or empty when no name is set.
void DefaultShowError(std::u16string_view message) {
    const std::string text = Utf16ToUtf8(message);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    AddMessageIcon(dialog);
    const char* title = g_get_application_name();
    gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace

// A replaceable hook for navigation errors; by default it shows a modal message box.
std::function<void(std::u16string_view)> TBrowserForm::ShowError = DefaultShowError;

// Maps GDK modifier bits to shift-state bits and ignores all other modifiers; for example,
// Ctrl+Shift gives ssShift and ssCtrl together.
unsigned ShiftStateOfModifiers(unsigned modifiers) {
    unsigned shift = 0;
    if (modifiers & GDK_SHIFT_MASK) {
        shift |= ssShift;
    }
    if (modifiers & GDK_MOD1_MASK) {
        shift |= ssAlt;
    }
    if (modifiers & GDK_CONTROL_MASK) {
        shift |= ssCtrl;
    }
    return shift;
}

// Letters and digits give their upper-case key value, so a and A map alike. F1 to F24 count up
// from 112 and keypad digits from 96, so F5 gives 116 and keypad 3 gives 99. The switch covers the
// remaining named keys. Any other key gives 0, which OnKeyPress never passes to the OnKeyDown
// handler.
unsigned VirtualKeyFromKeyval(unsigned keyval) {
    const guint upper = gdk_keyval_to_upper(keyval);
    if ((upper >= GDK_KEY_A && upper <= GDK_KEY_Z) || (upper >= GDK_KEY_0 && upper <= GDK_KEY_9)) {
        return upper;
    }
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) {
        return 112 + (keyval - GDK_KEY_F1);
    }
    if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) {
        return 96 + (keyval - GDK_KEY_KP_0);
    }
    switch (keyval) {
    case GDK_KEY_BackSpace:
        return 8;
    case GDK_KEY_Back:
        return 0xA6;
    case GDK_KEY_Forward:
        return 0xA7;
    case GDK_KEY_Tab:
    // Shift+Tab arrives as ISO_Left_Tab and maps like Tab; Shift is carried by the modifier bits.
    case GDK_KEY_ISO_Left_Tab:
        return 9;
    case GDK_KEY_Return:
    // The keypad's Enter maps like Return.
    case GDK_KEY_KP_Enter:
        return 13;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
        return 16;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
        return 17;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
        return 18;
    case GDK_KEY_Pause:
        return 19;
    case GDK_KEY_Escape:
        return 27;
    case GDK_KEY_space:
        return 32;
    case GDK_KEY_Page_Up:
        return 33;
    case GDK_KEY_Page_Down:
        return 34;
    case GDK_KEY_End:
        return 35;
    case GDK_KEY_Home:
        return 36;
    case GDK_KEY_Left:
        return 37;
    case GDK_KEY_Up:
        return 38;
    case GDK_KEY_Right:
        return 39;
    case GDK_KEY_Down:
        return 40;
    case GDK_KEY_Insert:
        return 45;
    case GDK_KEY_Delete:
        return 46;
    default:
        return 0;
    }
}

// The state behind a form. Every signal handler of the view, the find bar and the own window gets
// a pointer to it as user data, so it must outlive those connections.
struct TBrowserForm::TImpl {
    TBrowserForm* Form = nullptr;
    Shared::TGlobalMainForm* MainForm = nullptr;
    GtkWindow* Owner = nullptr;     // the main window, for the embedded browser
    GtkWidget* OwnWindow = nullptr; // the top-level window of a page's window
    // The vertical box with the find bar above the view. It is the form's widget, held by its own
    // reference.
    GtkWidget* Box = nullptr;
    GtkWidget* FindBar = nullptr;
    GtkWidget* FindEntry = nullptr;
    WebKitWebView* View = nullptr;
    bool IsPageWindow = false;
    // Idle sources from Defer, one for each kind of deferred action; zero when nothing of that
    // kind is waiting.
    guint PendingIdle = 0;
    guint FindIdle = 0;
    guint PrintIdle = 0;
    guint CloseIdle = 0;
    guint ErrorIdle = 0;
    // Script errors gathered until the deferred report shows them.
    std::vector<std::u16string> PendingErrors;

    // The parent for dialogs: the page window's own window, otherwise the main window.
    GtkWindow* TopWindow() const { return OwnWindow ? GTK_WINDOW(OwnWindow) : Owner; }

    void Build(WebKitWebView* view);
    void DestroyView();
    void ApplyWindowProperties();

    // Runs action once from the main loop, unless it is waiting already; slot holds the
    // waiting source, which the form removes when it goes.
    void Defer(guint& slot, void (TImpl::*action)());
    void ShowFindBarNow();
    void PrintNow();

    void ShowScriptDialog(WebKitScriptDialog* dialog);
    bool DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void PageClosesWindow();
    GtkWidget* CreatePageWindow();
    void ShowScriptErrors();
};

namespace {

// Returning TRUE suppresses the engine's context menu on every page.
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
    return TRUE;
}

// Runs before the page sees the key. Swallowed keys stop here. A key with no code, or a form
// without OnKeyDown, goes on to the page. The event is consumed only when the key comes back from
// the handler as zero.
gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    const unsigned shift = ShiftStateOfModifiers(event->state);
    const unsigned vk = VirtualKeyFromKeyval(event->keyval);
    if (Runtime::IsSwallowedKey(static_cast<std::uint16_t>(vk), shift)) {
        return TRUE;
    }
    if (!impl->Form->OnKeyDown || vk == 0) {
        return FALSE;
    }
    // The handler may close the main window and free this form: use only locals afterwards.
    auto handler = impl->Form->OnKeyDown;
    unsigned key = vk;
    handler(key, shift);
    return key == 0;
}

// Back and Forward consume the event even when there is no history to step through; only None lets
// the event go on.
gboolean StepThroughHistory(WebKitWebView* view, Runtime::THistoryStep step) {
    switch (step) {
    case Runtime::THistoryStep::Back:
        if (webkit_web_view_can_go_back(view)) {
            webkit_web_view_go_back(view);
        }
        return TRUE;
    case Runtime::THistoryStep::Forward:
        if (webkit_web_view_can_go_forward(view)) {
            webkit_web_view_go_forward(view);
        }
        return TRUE;
    case Runtime::THistoryStep::None:
        break;
    }
    return FALSE;
}

// Runs only for a key that the page left unhandled: the engine sends every key to the page
// first and, when neither the page cancelled it nor a text field used it, hands it back to the
// view, whose own handler then lets it through to here.
gboolean OnUnhandledKey(GtkWidget* view, GdkEventKey* event, gpointer) {
    return StepThroughHistory(
        WEBKIT_WEB_VIEW(view),
        Runtime::HistoryStepOfKey(static_cast<std::uint16_t>(VirtualKeyFromKeyval(event->keyval)),
                                  ShiftStateOfModifiers(event->state)));
}

// The engine hands the mouse's back and forward buttons to no page: they are the window's.
gboolean OnButtonPress(GtkWidget* view, GdkEventButton* event, gpointer) {
    // Double and triple clicks arrive as separate event types and are let through, so there is one
    // history step per press.
    if (event->type != GDK_BUTTON_PRESS) {
        return FALSE;
    }
    return StepThroughHistory(WEBKIT_WEB_VIEW(view), Runtime::HistoryStepOfButton(event->button));
}

gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    // Before-unload confirmations are left to the engine's default handling; every other dialog
    // runs here and is reported as handled.
    if (webkit_script_dialog_get_dialog_type(dialog) ==
        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        return FALSE;
    }
    impl->ShowScriptDialog(dialog);
    return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
    return static_cast<TBrowserForm::TImpl*>(data)->DecidePolicy(decision, type);
}

GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer data);

// The requested position and size are applied before the window is first shown. The embedded form
// has no own window, so ApplyWindowProperties returns at once and nothing is shown.
void OnReadyToShow(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    impl->ApplyWindowProperties();
    if (impl->OwnWindow) {
        gtk_widget_show_all(impl->OwnWindow);
        if (impl->FindBar) {
            gtk_widget_hide(impl->FindBar);
        }
    }
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    // Only a finished load is reported; the other load events are ignored.
    if (event == WEBKIT_LOAD_FINISHED && impl->Form->OnLoadFinished) {
        auto handler = impl->Form->OnLoadFinished;
        handler();
    }
}

void OnClose(WebKitWebView*, gpointer data) {
    static_cast<TBrowserForm::TImpl*>(data)->PageClosesWindow();
}

// Reads the page's requested geometry and whether it may be resized into the runtime's window
// features.
Runtime::TWindowFeatures FeaturesOf(WebKitWindowProperties* properties) {
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(properties, &geometry);
    return {geometry.x, geometry.y, geometry.width, geometry.height,
            webkit_window_properties_get_resizable(properties) != FALSE};
}

// Handles a script's moves and resizes. GeometryChangePlacement decides whether and where to move;
// the embedded form has no own window and is never moved. The size is applied before the position.
void OnGeometryChanged(WebKitWindowProperties* properties, GParamSpec*, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    const auto move = Runtime::GeometryChangePlacement(FeaturesOf(properties), impl->IsPageWindow);
    if (!move || !impl->OwnWindow) {
        return;
    }
    if (move->ClientSize) {
        gtk_window_resize(GTK_WINDOW(impl->OwnWindow), move->ClientSize->Width,
                          move->ClientSize->Height);
    }
    gtk_window_move(GTK_WINDOW(impl->OwnWindow), move->Position.X, move->Position.Y);
}

// Returning TRUE stops GTK from destroying the window. Close hides it and releases the view, while
// the form stays in the page window list.
gboolean OnOwnWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<TBrowserForm::TImpl*>(data)->Form->Close();
    return TRUE;
}

void OnFindEntryChanged(GtkSearchEntry* entry, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    if (!impl->View) {
        return;
    }
    WebKitFindController* find = webkit_web_view_get_find_controller(impl->View);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    // An empty search text ends the search, which clears the highlighted matches.
    if (!text || !*text) {
        webkit_find_controller_search_finish(find);
        return;
    }
    // Case is ignored, the search wraps around at the end, and G_MAXUINT removes the limit on
    // matches counted.
    webkit_find_controller_search(
        find, text, WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND,
        G_MAXUINT);
}

void OnFindNext(GtkSearchEntry*, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    if (impl->View) {
        webkit_find_controller_search_next(webkit_web_view_get_find_controller(impl->View));
    }
}

void OnFindPrevious(GtkSearchEntry*, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    if (impl->View) {
        webkit_find_controller_search_previous(webkit_web_view_get_find_controller(impl->View));
    }
}

// Stopping the search ends it, gives focus back to the page and hides the bar; the bar is hidden
// even when the view is already gone.
void OnFindStop(GtkSearchEntry*, gpointer data) {
    auto* impl = static_cast<TBrowserForm::TImpl*>(data);
    if (impl->View) {
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(impl->View));
        gtk_widget_grab_focus(GTK_WIDGET(impl->View));
    }
    gtk_widget_hide(impl->FindBar);
}

} // namespace

// Takes over the view's floating reference and keeps its own reference to the box, so both outlive
// removal from containers until DestroyView and the destructor release them. The view is attached
// to the engine last, once all its handlers are connected.
void TBrowserForm::TImpl::Build(WebKitWebView* view) {
    View = view;
    g_object_ref_sink(View);
    Box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(Box);

    FindBar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(FindBar), 2);
    FindEntry = gtk_search_entry_new();
    gtk_box_pack_start(GTK_BOX(FindBar), FindEntry, FALSE, FALSE, 0);
    // Keeps the find bar out of show-all, so it appears only through ShowFindBarNow.
    gtk_widget_set_no_show_all(FindBar, TRUE);
    gtk_widget_show(FindEntry);
    gtk_box_pack_start(GTK_BOX(Box), FindBar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(Box), GTK_WIDGET(View), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(View));
    gtk_widget_show(Box);
    g_signal_connect(FindEntry, "search-changed", G_CALLBACK(OnFindEntryChanged), this);
    g_signal_connect(FindEntry, "activate", G_CALLBACK(OnFindNext), this);
    g_signal_connect(FindEntry, "next-match", G_CALLBACK(OnFindNext), this);
    g_signal_connect(FindEntry, "previous-match", G_CALLBACK(OnFindPrevious), this);
    g_signal_connect(FindEntry, "stop-search", G_CALLBACK(OnFindStop), this);

    // Nothing can be dropped onto a page.
    gtk_drag_dest_unset(GTK_WIDGET(View));
    gtk_widget_set_can_focus(GTK_WIDGET(View), TRUE);

    g_signal_connect(View, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(View, "key-press-event", G_CALLBACK(OnKeyPress), this);
    // Connected after the view's own handler, so it sees only keys that the page and the view left
    // unhandled; OnKeyPress runs before both.
    g_signal_connect_after(View, "key-press-event", G_CALLBACK(OnUnhandledKey), this);
    g_signal_connect(View, "button-press-event", G_CALLBACK(OnButtonPress), this);
    g_signal_connect(View, "script-dialog", G_CALLBACK(OnScriptDialog), this);
    g_signal_connect(View, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(View, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(View, "ready-to-show", G_CALLBACK(OnReadyToShow), this);
    g_signal_connect(View, "close", G_CALLBACK(OnClose), this);
    g_signal_connect(View, "load-changed", G_CALLBACK(OnLoadChanged), this);
    // This handler is on the window properties object, not on the view, so DestroyView disconnects
    // it separately.
    g_signal_connect(webkit_web_view_get_window_properties(View), "notify::geometry",
                     G_CALLBACK(OnGeometryChanged), this);
    TBrowserEngine::Instance().AttachView(View, Form);
}

// Detaches first, so module requests no longer find this form. Then it drops every handler that
// has this TImpl as data before destroying the view, so no signal from the dying view reaches the
// form. A second call does nothing.
void TBrowserForm::TImpl::DestroyView() {
    if (!View) {
        return;
    }
    TBrowserEngine::Instance().DetachView(View);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_window_properties(View), this);
    g_signal_handlers_disconnect_by_data(View, this);
    gtk_widget_destroy(GTK_WIDGET(View));
    g_object_unref(View);
    View = nullptr;
}

// Applies the page's requested placement only to the own window; anything the placement leaves
// unset keeps the window's defaults.
void TBrowserForm::TImpl::ApplyWindowProperties() {
    if (!OwnWindow || !View) {
        return;
    }
    const auto placement =
        Runtime::NewWindowPlacement(FeaturesOf(webkit_web_view_get_window_properties(View)));
    auto* window = GTK_WINDOW(OwnWindow);
    if (placement.ClientSize) {
        gtk_window_set_default_size(window, placement.ClientSize->Width,
                                    placement.ClientSize->Height);
    }
    if (placement.Position) {
        gtk_window_move(window, placement.Position->X, placement.Position->Y);
    }
    if (!placement.Resizable) {
        gtk_window_set_resizable(window, FALSE);
    }
    if (placement.Kind == Runtime::TWindowKind::Dialog) {
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    }
}

// A second call while one is waiting does nothing, so repeated requests within one main-loop turn
// run the action once. The slot is cleared before the action runs, so the action can defer itself
// again. The destroy notify frees the record whether the source ran or was removed.
void TBrowserForm::TImpl::Defer(guint& slot, void (TImpl::*action)()) {
    if (slot) {
        return;
    }
    struct TDeferred {
        TImpl* Impl;
        guint* Slot;
        void (TImpl::*Action)();
    };
    slot = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto* deferred = static_cast<TDeferred*>(data);
            *deferred->Slot = 0;
            (deferred->Impl->*deferred->Action)();
            return G_SOURCE_REMOVE;
        },
        new TDeferred{this, &slot, action},
        [](gpointer data) { delete static_cast<TDeferred*>(data); });
}

void TBrowserForm::TImpl::ShowFindBarNow() {
    if (View) {
        gtk_widget_show(FindBar);
        gtk_widget_grab_focus(FindEntry);
    }
}

void TBrowserForm::TImpl::PrintNow() {
    if (View) {
        RunPrintDialog(View, TopWindow());
    }
}

// Alerts show a warning with OK; confirms and prompts show a question with OK and Cancel. The
// dialog runs modally over TopWindow and takes the form's caption as its title.
void TBrowserForm::TImpl::ShowScriptDialog(WebKitScriptDialog* scriptDialog) {
    const auto type = webkit_script_dialog_get_dialog_type(scriptDialog);
    const char* message = webkit_script_dialog_get_message(scriptDialog);
    const bool isAlert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog = gtk_message_dialog_new(
        TopWindow(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        isAlert ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
        isAlert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", message ? message : "");
    const std::string caption = Utf16ToUtf8(Form->Caption());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    GtkWidget* entry = nullptr;
    // A prompt gets an entry below the message, and Enter in the entry activates OK.
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        entry = gtk_entry_new();
        const char* defaultText = webkit_script_dialog_prompt_get_default_text(scriptDialog);
        gtk_entry_set_text(GTK_ENTRY(entry), defaultText ? defaultText : "");
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
        gtk_widget_show(entry);
    }
    const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // A confirm reports whether OK was chosen. A prompt sets its text only on OK. An alert needs
    // no answer.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(scriptDialog, confirmed);
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && confirmed) {
        webkit_script_dialog_prompt_set_text(scriptDialog, gtk_entry_get_text(GTK_ENTRY(entry)));
    }
    gtk_widget_destroy(dialog);
}

bool TBrowserForm::TImpl::DecidePolicy(WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
    // Only navigations and new-window requests are decided here; returning false leaves other
    // decisions to the engine. Cancel ignores the navigation, otherwise it goes ahead, and any
    // error message is shown first.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return false;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The answer may come after modal dialogs of the main window; keep the decision alive.
    g_object_ref(decision);
    const auto answer = Runtime::DecideNavigation(MainForm, NavigationRequest(View, action));
    if (answer.Error) {
        ShowError(*answer.Error);
    }
    if (answer.Cancel) {
        webkit_policy_decision_ignore(decision);
    } else {
        webkit_policy_decision_use(decision);
    }
    g_object_unref(decision);
    return true;
}

// Errors that arrived during one main-loop turn are shown together, one non-modal dialog each, and
// each dialog is destroyed when answered.
void TBrowserForm::TImpl::ShowScriptErrors() {
    const std::string caption = Utf16ToUtf8(Form->Caption());
    // The page's scripts go on while the report is shown.
    auto errors = std::move(PendingErrors);
    // A moved-from vector has no guaranteed contents, so it is cleared before new errors arrive.
    PendingErrors.clear();
    for (const auto& error : errors) {
        const std::string text = Utf16ToUtf8(error);
        GtkWidget* dialog =
            gtk_message_dialog_new(TopWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                   GTK_BUTTONS_OK, "%s", text.c_str());
        AddMessageIcon(dialog);
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
    }
}

void TBrowserForm::TImpl::PageClosesWindow() {
    // The close state decides from whether this is a page window. Closing the main window prefers
    // the active main form over the one this form was made for.
    switch (Form->FCloseState.WindowClosing(IsPageWindow)) {
    case Shared::TScriptCloseAction::CloseMainWindow:
        if (Shared::ActiveMainForm) {
            Shared::ActiveMainForm->Close();
        } else if (MainForm) {
            MainForm->Close();
        }
        break;
    case Shared::TScriptCloseAction::CloseThisWindow:
        Form->Close();
        break;
    case Shared::TScriptCloseAction::Ignore:
        break;
    }
}

// Answers the create signal with the view of a new page window, related to this view. Without a
// view it returns null, and no window is made.
GtkWidget* TBrowserForm::TImpl::CreatePageWindow() {
    if (!View) {
        return nullptr;
    }
    TBrowserForm* form = OpenPageWindow(View, *MainForm);
    return GTK_WIDGET(form->WebBrowser());
}

namespace {

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer data) {
    return static_cast<TBrowserForm::TImpl*>(data)->CreatePageWindow();
}

} // namespace

// The embedded form. Its box is not added to owner here; owner serves as the parent of its
// dialogs. Whether script errors are reported is fixed from mainForm at construction.
TBrowserForm::TBrowserForm(GtkWindow* owner, Shared::TGlobalMainForm& mainForm)
    : FImpl(std::make_unique<TImpl>()), FCaption(mainForm.Caption()),
      FReportScriptErrors(mainForm.IsRuntime() && !mainForm.HideJavaScriptError) {
    FImpl->Form = this;
    FImpl->MainForm = &mainForm;
    FImpl->Owner = owner;
    FImpl->Build(TBrowserEngine::Instance().NewView(mainForm));
}

// A page window. Its view is made related to relatedView, so it shares that view's context,
// settings and user content. The view is built before the own window exists, and the window stays
// hidden until the page is ready to show.
TBrowserForm::TBrowserForm(WebKitWebView* relatedView, Shared::TGlobalMainForm& mainForm)
    : FImpl(std::make_unique<TImpl>()), FCaption(mainForm.Caption()),
      FReportScriptErrors(mainForm.IsRuntime() && !mainForm.HideJavaScriptError) {
    FImpl->Form = this;
    FImpl->MainForm = &mainForm;
    FImpl->IsPageWindow = true;
    FImpl->Build(WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(relatedView)));
    FImpl->OwnWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The form holds its own reference to the window, released in the destructor after the window
    // is destroyed.
    g_object_ref_sink(FImpl->OwnWindow);
    const std::string caption = Utf16ToUtf8(FCaption);
    gtk_window_set_title(GTK_WINDOW(FImpl->OwnWindow), caption.c_str());
    gtk_window_set_default_size(GTK_WINDOW(FImpl->OwnWindow), Runtime::kNewWindowClientSize.Width,
                                Runtime::kNewWindowClientSize.Height);
    gtk_container_add(GTK_CONTAINER(FImpl->OwnWindow), FImpl->Box);
    g_signal_connect(FImpl->OwnWindow, "delete-event", G_CALLBACK(OnOwnWindowDelete), FImpl.get());
}

TBrowserForm* TBrowserForm::OpenPageWindow(WebKitWebView* relatedView,
                                           Shared::TGlobalMainForm& mainForm) {
    // The list owns the new form, and the returned pointer stays valid until DestroyPageWindows.
    PageWindows().push_back(std::unique_ptr<TBrowserForm>(new TBrowserForm(relatedView, mainForm)));
    return PageWindows().back().get();
}

// Pending idle sources are removed first, so no deferred action runs on a freed TImpl. Then the
// view, the own window and finally the box lose this form's references.
TBrowserForm::~TBrowserForm() {
    for (guint idle : {FImpl->PendingIdle, FImpl->FindIdle, FImpl->PrintIdle, FImpl->CloseIdle,
                       FImpl->ErrorIdle}) {
        if (idle) {
            g_source_remove(idle);
        }
    }
    FImpl->DestroyView();
    if (FImpl->OwnWindow) {
        // Disconnected before the destroy, so no signal from the dying window reaches the form.
        g_signal_handlers_disconnect_by_data(FImpl->OwnWindow, FImpl.get());
        gtk_widget_destroy(FImpl->OwnWindow);
        g_object_unref(FImpl->OwnWindow);
    }
    if (FImpl->Box) {
        g_object_unref(FImpl->Box);
    }
}

// The box holding the find bar and the view, for the owner to place.
GtkWidget* TBrowserForm::Widget() const {
    return FImpl->Box;
}

WebKitWebView* TBrowserForm::WebBrowser() const {
    return FImpl->View;
}

GtkWindow* TBrowserForm::Window() const {
    return FImpl->TopWindow();
}

void TBrowserForm::Navigate(std::u16string_view url) {
    // Ignored once the view is gone.
    if (FImpl->View) {
        webkit_web_view_load_uri(FImpl->View, Utf16ToUtf8(url).c_str());
    }
}

namespace {

// Shared between CallScriptFunction and its callback; it lives on the caller's stack while the
// nested loop runs.
struct TEvaluation {
    GMainLoop* Loop = nullptr;
    Shared::TScriptResult Result;
};

// Converts the script's value. Booleans and numbers keep their type, undefined and null give None,
// and anything else gives its string form, so an object becomes "[object Object]". A failed
// evaluation carries the engine's error message. Quitting the loop returns control to
// CallScriptFunction.
void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* evaluation = static_cast<TEvaluation*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        evaluation->Result =
            Shared::TScriptResult::Failed(Utf8ToUtf16(error ? error->message : ""));
        g_clear_error(&error);
    } else {
        if (jsc_value_is_boolean(value)) {
            evaluation->Result = Shared::TScriptResult::Bool(jsc_value_to_boolean(value));
        } else if (jsc_value_is_number(value)) {
            evaluation->Result = Shared::TScriptResult::Number(jsc_value_to_double(value));
        } else if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
            evaluation->Result = Shared::TScriptResult::None();
        } else {
            char* text = jsc_value_to_string(value);
            evaluation->Result = Shared::TScriptResult::Text(Utf8ToUtf16(text ? text : ""));
            g_free(text);
        }
        g_object_unref(value);
    }
    g_main_loop_quit(evaluation->Loop);
}

} // namespace

// Returns None when there is no view or it has loaded nothing, and a failure when the name does
// not make a call. Otherwise the script runs asynchronously while a nested main loop waits for its
// result, so other events, including ones that close this form, may run in the meantime; the extra
// reference keeps the view alive through them.
Shared::TScriptResult TBrowserForm::CallScriptFunction(std::u16string_view name, int argument) {
    if (!FImpl->View || !webkit_web_view_get_uri(FImpl->View)) {
        return Shared::TScriptResult::None();
    }
    const auto script = Runtime::ScriptCallText(name, argument);
    if (!script) {
        return Shared::TScriptResult::Failed(u"not a function name");
    }
    WebKitWebView* view = FImpl->View;
    g_object_ref(view);
    TEvaluation evaluation;
    evaluation.Loop = g_main_loop_new(nullptr, FALSE);
    webkit_web_view_evaluate_javascript(view, script->c_str(), -1, nullptr, nullptr, nullptr,
                                        OnEvaluated, &evaluation);
    g_main_loop_run(evaluation.Loop);
    g_main_loop_unref(evaluation.Loop);
    g_object_unref(view);
    return evaluation.Result;
}

void TBrowserForm::Close() {
    // The window hides at once. FormClose decides whether the view may go now or must wait for the
    // page's running call.
    const bool destroyControl = FCloseState.FormClose();
    if (FImpl->OwnWindow) {
        gtk_widget_hide(FImpl->OwnWindow);
    }
    if (destroyControl) {
        FImpl->DestroyView();
    } else {
        // The page's own script asked: its call is still running, so the view goes once it
        // has returned.
        FImpl->Defer(FImpl->PendingIdle, &TImpl::DestroyView);
    }
}

void TBrowserForm::ShowFindBar() {
    // Deferred, so the request may come from a key handler or a script call; repeated requests
    // before the idle source runs show the bar once.
    FImpl->Defer(FImpl->FindIdle, &TImpl::ShowFindBarNow);
}

void TBrowserForm::ShowPrintPreview() {
    FImpl->Defer(FImpl->PrintIdle, &TImpl::PrintNow);
}

// Calls and text or result pieces go to FBridge, and closes and script errors are deferred. Any
// other kind answers 404 with no body.
Shared::TBridgeAnswer TBrowserForm::AnswerBridgeRequest(const Shared::TBridgeRequest& request,
                                                        std::string body) {
    switch (request.Kind) {
    case Shared::TBridgeRequestKind::Call:
        return FBridge.Call(FJavaScript, this, request.Name, body);
    case Shared::TBridgeRequestKind::Text:
        return FBridge.AddText(request.Slot, request.Offset, request.Json, std::move(body));
    case Shared::TBridgeRequestKind::Result:
        return FBridge.ResultPiece(request.Offset);
    case Shared::TBridgeRequestKind::Close:
        // The page's script waits for this answer; the window goes after it.
        FImpl->Defer(FImpl->CloseIdle, &TImpl::PageClosesWindow);
        return {};
    case Shared::TBridgeRequestKind::ScriptError: {
        const auto args = Shared::ParseJsArguments(body);
        // A report is dropped unless reporting is on for this form and the report has exactly four
        // arguments; ScriptErrorText gets them in order.
        if (!FReportScriptErrors || !args || args->size() != 4) {
            return {};
        }
        FImpl->PendingErrors.push_back(
            Shared::ScriptErrorText(Shared::JsToText((*args)[0]), Shared::JsToText((*args)[1]),
                                    Shared::JsToInt16((*args)[2]), Shared::JsToInt16((*args)[3])));
        FImpl->Defer(FImpl->ErrorIdle, &TImpl::ShowScriptErrors);
        return {};
    }
    case Shared::TBridgeRequestKind::None:
    case Shared::TBridgeRequestKind::Unknown:
        break;
    }
    return {404, {}};
}

// Calls go straight to the wire call. Every other operation is treated as Close if it is one, and
// otherwise as a script error, with the arguments as its body.
Shared::TWireAnswer TBrowserForm::AnswerModuleRequest(Platform::TBridgeSocketRequest& request) {
    if (request.Op == Shared::TWireOp::Call) {
        return Shared::AnswerWireCall(FJavaScript, this, Utf8ToUtf16(request.Name), request.Args,
                                      std::move(request.Texts));
    }
    const Shared::TBridgeAnswer answer = AnswerBridgeRequest(
        {request.Op == Shared::TWireOp::Close ? Shared::TBridgeRequestKind::Close
                                              : Shared::TBridgeRequestKind::ScriptError},
        std::move(request.Args));
    Shared::TWireAnswer wire;
    // Any status but 200, such as the 404 for an unknown kind, marks the wire answer as failed.
    wire.Header.Failed = answer.Status != 200;
    wire.Bytes = answer.Body;
    wire.Header.Bytes = wire.Bytes.size();
    return wire;
}

void TBrowserForm::DestroyPageWindows() {
    // Destroys the form of every page window, and with it that window and its view.
    PageWindows().clear();
}

std::size_t TBrowserForm::PageWindowCount() {
    return PageWindows().size();
}

TBrowserForm* TBrowserForm::PageWindow(std::size_t index) {
    // Null for an index past the end.
    return index < PageWindows().size() ? PageWindows()[index].get() : nullptr;
}

} // namespace Quillmark::Gtk
