#pragma once

#include "runtime/RestrictedForm.h"

#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkEntry GtkEntry;
typedef struct _GtkImage GtkImage;

namespace Quillmark::Gtk {

// The access password prompt, for the main window's creation:
//     if (!Gtk::CheckAccessPassword(password, title)) { /* end with exit code 0 */ }
// Returns true at once, showing nothing, when password is empty or blanks only; otherwise shows
// the prompt modally (in the active visual style, captioned with the publication title) and
// returns true when the reader typed the password, false when the prompt was closed. The
// password is never logged or shown.
bool CheckAccessPassword(std::u16string_view password, std::u16string_view caption);

// The prompt window: a fixed 313 x 54 client area with the key picture (32 x 32 at 16, 16) and
// a masked one-line field (225 x 21 at 64, 16) that has the focus; no button, no label; a dialog
// border with only a close button, centred on the screen. It closes with OK kAcceptDelay after
// the field's whole text equals Input; closing it otherwise is cancel.
class TRestrictedForm {
public:
    explicit TRestrictedForm(std::u16string_view caption);
    ~TRestrictedForm();
    TRestrictedForm(const TRestrictedForm&) = delete;
    TRestrictedForm& operator=(const TRestrictedForm&) = delete;

    void SetInput(std::u16string input);
    // Runs a nested main loop until the prompt closes; true for OK.
    bool ShowModal();

    GtkWindow* Window() const;
    GtkEntry* InputEdit() const;
    GtkImage* Image() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace Quillmark::Gtk
