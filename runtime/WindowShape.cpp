/*
 * Reads the main window's title, tray use, size, state, border and size limits from the
 * publication's settings, and maps border styles to their traits. Each size read and each limit
 * set is followed by clamping the size to the current limits. The setters keep each minimum and
 * maximum pair from crossing. The icon is taken from the archive as raw bytes.
 */
#include "runtime/WindowShape.h"

#include "runtime/ExeHtmlSite.h"
#include "shared/IniFile.h"
#include "shared/Streams.h"
#include "shared/ZipFile.h"

namespace Quillmark::Runtime {

namespace {

void KeepWithinLimits(TWindowShape& shape) {
    shape.Width = ConstrainedSize(shape.Width, shape.Limits.MinWidth, shape.Limits.MaxWidth);
    shape.Height = ConstrainedSize(shape.Height, shape.Limits.MinHeight, shape.Limits.MaxHeight);
}

// Raising the minimum above a set maximum lifts the maximum with it: a minimum of 900 over a
// maximum of 800 makes both 900.
void SetMinimum(int& minimum, int& maximum, int value) {
    minimum = value;
    if (maximum > 0 && value > maximum) {
        maximum = value;
    }
}

// Lowering the maximum below the minimum pulls the minimum down with it, so of two conflicting
// settings the one read later wins.
void SetMaximum(int& minimum, int& maximum, int value) {
    maximum = value;
    if (value > 0 && value < minimum) {
        minimum = value;
    }
}

} // namespace

// A limit of 0 or less means no limit. The minimum is checked first.
int ConstrainedSize(int size, int minimum, int maximum) {
    if (minimum > 0 && size < minimum) {
        return minimum;
    }
    if (maximum > 0 && size > maximum) {
        return maximum;
    }
    return size;
}

TBorderTraits BorderTraits(TFormBorderStyle style) {
    switch (style) {
    case TFormBorderStyle::None:
        // The first flag is set for every style but None; the second is set only for Sizeable and
        // SizeToolWin.
        return {false, false, TWindowKind::Normal};
    case TFormBorderStyle::Single:
        return {true, false, TWindowKind::Normal};
    case TFormBorderStyle::Sizeable:
        return {true, true, TWindowKind::Normal};
    case TFormBorderStyle::Dialog:
        return {true, false, TWindowKind::Dialog};
    case TFormBorderStyle::ToolWindow:
        return {true, false, TWindowKind::Tool};
    case TFormBorderStyle::SizeToolWin:
        return {true, true, TWindowKind::Tool};
    }
    // A value outside the enumerators gets the default traits.
    return {};
}

TWindowShape ReadWindowShape(const Platform::TMemIniFile& ini) {
    const auto section = kSettingsSection;
    TWindowShape shape;
    shape.Title = ini.ReadString(section, u"AppTitle", u"");
    shape.TrayHint = shape.Title;
    shape.TrayIcon = ini.ReadBool(section, u"UseTrayIcon", false);

    shape.Width = ini.ReadInteger(section, u"AppWindowWidth", 800);
    KeepWithinLimits(shape);
    shape.Height = ini.ReadInteger(section, u"AppWindowHeight", 600);
    KeepWithinLimits(shape);

    // A maximized window returns here, so its border, limits and KeepAbove keep their defaults.
    if (ini.ReadInteger(section, u"AppWindowStyle", 0) == 1) {
        shape.Maximized = true;
        return shape;
    }
    const auto border = ini.ReadInteger(section, u"AppBorderStyle", 2);
    // Values outside 0..5 have no meaning; they keep the form's own sizeable border.
    shape.Border = border >= 0 && border <= 5 ? static_cast<TFormBorderStyle>(border)
                                              : TFormBorderStyle::Sizeable;
    auto& limits = shape.Limits;
    // The order matters: a MinWidth of 900 and then a MaxWidth of 700 leave both limits at 700 and
    // clamp the width to 700.
    if (const auto value = ini.ReadInteger(section, u"AppWindowMinWidth", 0); value > 0) {
        SetMinimum(limits.MinWidth, limits.MaxWidth, value);
        KeepWithinLimits(shape);
    }
    if (const auto value = ini.ReadInteger(section, u"AppWindowMaxWidth", 0); value > 0) {
        SetMaximum(limits.MinWidth, limits.MaxWidth, value);
        KeepWithinLimits(shape);
    }
    if (const auto value = ini.ReadInteger(section, u"AppWindowMinHeight", 0); value > 0) {
        SetMinimum(limits.MinHeight, limits.MaxHeight, value);
        KeepWithinLimits(shape);
    }
    if (const auto value = ini.ReadInteger(section, u"AppWindowMaxHeight", 0); value > 0) {
        SetMaximum(limits.MinHeight, limits.MaxHeight, value);
        KeepWithinLimits(shape);
    }
    // Only the value 1 sets KeepAbove.
    shape.KeepAbove = ini.ReadInteger(section, u"AppWindowOrder", 0) == 1;
    return shape;
}

std::vector<std::uint8_t> PublicationIconBytes(const Platform::IArchive& archive) {
    Shared::TMemoryStream entry;
    // A missing entry or a failed extraction gives an empty vector.
    if (archive.TryExtractToStream(kIconEntry, entry) != Platform::TZipResult::Ok) {
        return {};
    }
    const auto bytes = entry.Bytes();
    return {bytes.begin(), bytes.end()};
}

} // namespace Quillmark::Runtime
