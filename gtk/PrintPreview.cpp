#include "gtk/PrintPreview.h"

#include "shared/GlobalMainForm.h"
#include "shared/Shell.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <string>

namespace Quillmark::Gtk {

namespace {

// What WebKit lays out itself, so the dialog offers it whatever the printer can do.
constexpr auto DialogCapabilities = static_cast<GtkPrintCapabilities>(
    GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
    GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
    GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT | GTK_PRINT_CAPABILITY_PREVIEW);

WebKitPrintOperation* NewOperation(WebKitWebView* view, GtkPrintSettings* settings,
                                   GtkPageSetup* pageSetup) {
    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    if (pageSetup) {
        webkit_print_operation_set_page_setup(operation, pageSetup);
    }
    return operation;
}

// Prints to a PDF file and waits for it, so the viewer never sees a half-written file.
bool PrintToPdf(WebKitWebView* view, GtkPrintSettings* chosen, GtkPageSetup* pageSetup,
                const std::string& fileName) {
    gchar* uri = g_filename_to_uri(fileName.c_str(), nullptr, nullptr);
    if (!uri) {
        return false;
    }
    GtkPrintSettings* settings = gtk_print_settings_copy(chosen);
    // WebKit finds the printer by its name; the file printer's name is translated by GTK.
    gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    g_free(uri);
    WebKitPrintOperation* operation = NewOperation(view, settings, pageSetup);
    g_object_unref(settings);

    struct TWait {
        GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
        bool Failed = false;
    } wait;
    g_signal_connect(operation, "failed",
                     G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                         g_warning("Print preview failed: %s", error ? error->message : "");
                         static_cast<TWait*>(data)->Failed = true;
                     }),
                     &wait);
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                         g_main_loop_quit(static_cast<TWait*>(data)->Loop);
                     }),
                     &wait);
    webkit_print_operation_print(operation);
    g_main_loop_run(wait.Loop);
    g_main_loop_unref(wait.Loop);
    g_signal_handlers_disconnect_by_data(operation, &wait);
    g_object_unref(operation);

    GStatBuf info;
    return !wait.Failed && g_stat(fileName.c_str(), &info) == 0 && info.st_size > 0;
}

void ShowPreview(WebKitWebView* view, GtkPrintSettings* settings, GtkPageSetup* pageSetup) {
    // Created here, exclusively and readable by the reader only; the printer writes over it.
    gchar* name = nullptr;
    GError* error = nullptr;
    const int fd = g_file_open_tmp("quillmark-preview-XXXXXX.pdf", &name, &error);
    if (fd < 0) {
        g_warning("Print preview: %s", error ? error->message : "no temporary file");
        g_clear_error(&error);
        return;
    }
    g_close(fd, nullptr);
    const std::string fileName = name;
    g_free(name);
    const std::u16string path = Shared::Utf8ToUtf16(fileName);
    if (Shared::AppTemporalFiles) {
        Shared::AppTemporalFiles->Add(path);
    }
    if (!PrintToPdf(view, settings, pageSetup, fileName)) {
        return;
    }
    Shared::IShell* shell = Shared::ActiveMainForm ? Shared::ActiveMainForm->Shell() : nullptr;
    if (shell) {
        shell->Open(path);
    }
}

} // namespace

void RunPrintDialog(WebKitWebView* view, GtkWindow* parent) {
    g_object_ref(view);
    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
    g_object_ref_sink(dialog);
    GtkPrintUnixDialog* printDialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_manual_capabilities(printDialog, DialogCapabilities);
    gtk_print_unix_dialog_set_embed_page_setup(printDialog, TRUE);
    // GTK's file printer crashes on a dialog started without settings.
    GtkPrintSettings* initial = gtk_print_settings_new();
    gtk_print_unix_dialog_set_settings(printDialog, initial);
    g_object_unref(initial);

    // A page's window may close while the dialog is up: the dialog goes with it and nothing
    // is printed from a view that is no more.
    struct TRun {
        GtkWidget* Dialog;
        bool ViewGone = false;
    } run{dialog};
    const gulong destroyHandler =
        g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* state = static_cast<TRun*>(data);
                             state->ViewGone = true;
                             gtk_dialog_response(GTK_DIALOG(state->Dialog), GTK_RESPONSE_CANCEL);
                         }),
                         &run);

    while (!run.ViewGone) {
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (run.ViewGone || (response != GTK_RESPONSE_OK && response != GTK_RESPONSE_APPLY)) {
            break;
        }
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(printDialog);
        GtkPageSetup* pageSetup = gtk_print_unix_dialog_get_page_setup(printDialog);
        if (response == GTK_RESPONSE_OK) {
            // WebKit holds the operation until the job is done.
            WebKitPrintOperation* operation = NewOperation(view, settings, pageSetup);
            webkit_print_operation_print(operation);
            g_object_unref(operation);
            g_object_unref(settings);
            break;
        }
        gtk_widget_hide(dialog);
        ShowPreview(view, settings, pageSetup);
        // The reader's choices stay when the dialog comes back.
        gtk_print_unix_dialog_set_settings(printDialog, settings);
        g_object_unref(settings);
    }
    g_signal_handler_disconnect(view, destroyHandler);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    g_object_unref(view);
}

} // namespace Quillmark::Gtk
