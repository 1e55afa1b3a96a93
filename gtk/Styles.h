#pragma once

#include "shared/StylesUtils.h"

#include <string_view>

typedef struct _GtkImage GtkImage;

namespace Quillmark::Gtk {

// Makes TStylesUtils draw with GTK: call once after gtk_init() and before the first
// TStylesUtils::TrySetStyle that should show anything. A stored style is a screen-wide CSS
// provider over the built-in Adwaita theme, so it reaches every window of the process, open or
// created later, message boxes and the file chooser included; web page content keeps its own
// look. "Windows" removes the provider and gives back the system theme.
void InstallStyleEngine();

// A sample window in style drawn with cairo: frame, caption bar with caption and no icon,
// client area, OK and Cancel near the lower left. Needs no display.
Shared::TPreviewBitmap DrawStylePreview(const Shared::TStyleDefinition& style,
                                        std::u16string_view caption, int width, int height);

// A GtkImage as the target of TStylesUtils::DrawThemePreview: the preview is as large as the
// image's allocation (or its size request before it is shown), and the image keeps a copy.
class TImagePreviewTarget final : public Shared::IPreviewTarget {
public:
    explicit TImagePreviewTarget(GtkImage* image) : FImage(image) {}
    int ClientWidth() const override;
    int ClientHeight() const override;
    void SetPicture(const Shared::TPreviewBitmap& bitmap) override;

private:
    GtkImage* FImage;
};

} // namespace Quillmark::Gtk
