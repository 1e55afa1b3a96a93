/*
 * Holds the process-wide style state in two file-level pointers: the installed engine and the
 * active stored style. The catalogue is decoded once from StoredStyles. TStyleManager reads and
 * changes that state. TStylesUtils wraps it with name lists, error messages and previews.
 * SetEngine and TrySetStyle may come in either order, because a newly installed engine is given
 * the active style at once.
 */
#include "shared/StylesUtils.h"

#include "shared/Text.h"

#include <algorithm>

namespace Quillmark::Shared {

namespace {

IStyleEngine* GEngine = nullptr;
// Points into the function-local catalogue, which is never changed after it is built, so the
// pointer stays valid; nullptr is the system style.
const TStyleDefinition* GActive = nullptr;

std::u16string NotFoundMessage(std::u16string_view name) {
    return u"Style '" + std::u16string(name) + u"' not found";
}

} // namespace

// The UTF-16 text is kept for callers, and what() gets its UTF-8 form.
EStyleError::EStyleError(std::u16string message)
    : std::runtime_error(Utf16ToUtf8(message)), FMessage(std::move(message)) {}

void TStyleManager::SetEngine(IStyleEngine* engine) {
    GEngine = engine;
    // Only a stored style is replayed; while the system style is active, the new engine receives
    // no call.
    if (GEngine && GActive) {
        GEngine->ApplyStyle(GActive);
    }
}

IStyleEngine* TStyleManager::Engine() {
    return GEngine;
}

const std::vector<TStyleDefinition>& TStyleManager::Catalogue() {
    // A function-local static: built on the first call and kept for the rest of the process.
    static const std::vector<TStyleDefinition> catalogue = [] {
        std::vector<TStyleDefinition> styles;
        for (const auto& stored : StoredStyles()) {
            if (auto style = DecodeStyleDefinition(stored.Bytes)) {
                styles.push_back(std::move(*style));
            }
        }
        return styles;
    }();
    return catalogue;
}

const TStyleDefinition* TStyleManager::FindStored(std::u16string_view name, bool ignoreCase) {
    for (const auto& style : Catalogue()) {
        // With duplicate names, the first in StoredStyles order wins.
        if (ignoreCase ? AsciiEqualsIgnoreCase(style.Name, name) : style.Name == name) {
            return &style;
        }
    }
    return nullptr;
}

const TStyleDefinition* TStyleManager::ActiveStyle() {
    return GActive;
}

bool TStyleManager::TrySetStyle(std::u16string_view name) {
    const TStyleDefinition* style = nullptr;
    // The system name, in any letter case, selects the native look and leaves style as nullptr. A
    // stored style with that name cannot be activated here.
    if (!AsciiEqualsIgnoreCase(name, kSystemStyleName)) {
        style = FindStored(name, true);
        if (!style) {
            return false;
        }
    }
    GActive = style;
    if (GEngine) {
        // The engine receives nullptr for the native look.
        GEngine->ApplyStyle(style);
    }
    return true;
}

void TStylesUtils::TrySetStyle(std::u16string_view themeName, bool showError) {
    // The message needs an engine to show it; without one, a missing style only returns.
    if (!TStyleManager::TrySetStyle(themeName) && showError && TStyleManager::Engine()) {
        TStyleManager::Engine()->ShowStyleError(NotFoundMessage(themeName));
    }
}

std::u16string TStylesUtils::GetActiveTheme() {
    const auto* active = TStyleManager::ActiveStyle();
    return active ? active->Name : std::u16string(kSystemStyleName);
}

void TStylesUtils::GetAvailables(std::vector<std::u16string>& list, bool sorted) {
    list.clear();
    list.emplace_back(kSystemStyleName);
    for (const auto& style : TStyleManager::Catalogue()) {
        list.push_back(style.Name);
    }
    if (sorted) {
        // A stable sort, so names that differ only in case keep catalogue order; "Windows" is
        // sorted among the rest.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return AsciiLower(a) < AsciiLower(b);
        });
    }
}

void TStylesUtils::DrawThemePreview(std::u16string_view themeName, IPreviewTarget& target) {
    // An exact comparison, unlike TrySetStyle: "windows" falls through to the case-sensitive
    // lookup and throws not found unless a style has that exact name.
    if (themeName == kSystemStyleName) {
        throw EStyleError(u"Not available \"Windows\" preview.");
    }
    const auto* style = TStyleManager::FindStored(themeName, false);
    if (!style) {
        throw EStyleError(NotFoundMessage(themeName));
    }
    auto* engine = TStyleManager::Engine();
    if (!engine) {
        throw EStyleError(u"No style engine to draw \"" + std::u16string(themeName) + u"\".");
    }
    // Negative client sizes are passed on as 0.
    const int width = std::max(target.ClientWidth(), 0);
    const int height = std::max(target.ClientHeight(), 0);
    target.SetPicture(engine->DrawPreview(*style, themeName, width, height));
}

} // namespace Quillmark::Shared
