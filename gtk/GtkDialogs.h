#pragma once

#include "shared/Dialogs.h"
#include "shared/WindowHost.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GdkPixbuf GdkPixbuf;

namespace Quillmark::Platform {
class IArchive;
}

namespace Quillmark::Gtk {

// A save-dialog filter "Description|*.a;*.b|Other|*.c" as (description, patterns) pairs; a
// description without its pattern part is dropped.
std::vector<std::pair<std::u16string, std::vector<std::u16string>>>
ParseDialogFilter(std::u16string_view filter);

// The chosen name with ".ext" added when its file-name part has no extension of its own, as the
// save dialog's default extension does.
std::u16string WithDefaultExtension(std::u16string_view path, std::u16string_view defaultExt);

// Message boxes and the save dialog as GTK dialogs, modal over the active window of the program.
class TGtkDialogs final : public Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view text, std::u16string_view caption,
                     Shared::TMessageKind kind) override;
    // Does not ask before replacing a file; starts empty and then proposes the name chosen last.
    std::optional<std::u16string> SaveFile(std::u16string_view filter,
                                           std::u16string_view defaultExt) override;
    // Where a file that the browser engine downloads goes: the save dialog in the downloads
    // folder, proposing the server's name and asking before a file is replaced.
    std::optional<std::string> SaveDownload(const std::string& suggestedName);
    // The name the next save dialog proposes, as if the reader had chosen it.
    const std::u16string& LastFileName() const { return FLastFileName; }
    void SetLastFileName(std::u16string path) { FLastFileName = std::move(path); }

private:
    std::u16string FLastFileName;
};

// The program's windows as a whole: every visible top-level window is minimised or restored.
class TGtkApplicationHost final : public Shared::IApplicationHost {
public:
    void MinimizeApplication() override;
    void RestoreApplication() override;
};

// GTK 3 draws no picture in a message box by itself: the program's boxes carry the desktop's
// icon for their message type (error, warning, information, question), as message boxes do on
// other desktops. A box of type "other" stays plain.
void AddMessageIcon(GtkWidget* messageDialog);

// The window that dialogs are modal over: the focused top-level window, else any visible one.
GtkWindow* ActiveWindow();

// A picture compiled into the program (name as under resources/); a new reference, or null
// when it cannot be read.
GdkPixbuf* LoadResourcePicture(std::string_view name);

// The program's own icon, compiled in; a new reference, or null when it cannot be read.
GdkPixbuf* LoadProgramIcon();
// Makes the book's own icon, when the archive carries one that loads, the program icon.
void SetPublicationIcon(const Platform::IArchive& archive);

} // namespace Quillmark::Gtk
