/*
 * Provides the Windows shell verbs, in-memory WAV playback and Windows command-line quoting for
 * QuoteShellArgument. The three shell calls all go through ShellRun, which hands ShellExecuteExW
 * the widened path and arguments. The sound player keeps at most one sound going, because Play
 * stops the previous one first.
 */
#include "platform/win32/Desktop.h"

#include "platform/win32/WidePath.h"
#include "shared/Shell.h"

#include <windows.h>

#include <mmsystem.h>
#include <shellapi.h>

#include <cstring>

namespace Quillmark::Platform::Win32 {

namespace {

bool ShellRun(const wchar_t* verb, std::u16string_view path, std::u16string_view parameters) {
    // An embedded NUL would cut the name short at c_str, so such a path is refused like an empty
    // one.
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos) {
        return false;
    }
    const std::wstring file = WidePath(path);
    // Parameters are copied unit by unit, as char16_t and wchar_t are both 16-bit on Windows.
    const std::wstring arguments(parameters.begin(), parameters.end());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Nothing is waited for, and a failure comes back as the result, not a dialog.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
}

} // namespace

bool TWin32Shell::Open(std::u16string_view path) {
    return ShellRun(nullptr, path, {});
}

bool TWin32Shell::Exec(std::u16string_view path, std::u16string_view arguments) {
    return ShellRun(nullptr, path, arguments);
}

bool TWin32Shell::Explore(std::u16string_view path) {
    if (path.empty()) {
        return false;
    }
    // The /select switch makes Explorer open the containing folder with the item selected.
    const std::u16string parameters = u"/select,\"" + std::u16string(path) + u"\"";
    return ShellRun(nullptr, u"explorer.exe", parameters);
}

TWin32SoundPlayer::~TWin32SoundPlayer() {
    Stop();
}

bool TWin32SoundPlayer::Play(std::span<const std::uint8_t> wav, bool loop) {
    // Any sound already playing ends first, so a failed Play still leaves silence.
    Stop();
    // At least 12 bytes are needed to hold "RIFF" at offset 0 and "WAVE" at offset 8.
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
        std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    const DWORD flags = SND_MEMORY | SND_ASYNC | SND_NODEFAULT | (loop ? SND_LOOP : 0);
    return PlaySoundW(reinterpret_cast<const wchar_t*>(wav.data()), nullptr, flags) != FALSE;
}

bool TWin32SoundPlayer::Stop() {
    // A null sound name stops whatever PlaySoundW is playing, so this always reports success.
    PlaySoundW(nullptr, nullptr, 0);
    return true;
}

} // namespace Quillmark::Platform::Win32

namespace Quillmark::Shared {

// Backslashes are literal except before a quote: there each one is doubled, and the quote
// escaped, as are those before the closing quote.
std::u16string QuoteShellArgument(std::u16string_view text) {
    std::u16string result = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : text) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only once the next unit is known. In a\"b the one backslash before the
        // quote becomes three, giving a\\\"b, while in a\b it stays single.
        result.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, u'\\');
    result += u'"';
    return result;
}

} // namespace Quillmark::Shared
