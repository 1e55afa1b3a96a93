#pragma once

#include "shared/Seal.h"
#include "shared/ZipFile.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Key pinning: the reader's computer remembers, per book, the key that sealed the copy it
// first opened, and warns before it opens a copy sealed by another key, or one that lost its
// seal. A seal made with the key inside the copy proves only that nothing changed since
// someone sealed it; the pin makes the first copy's key the one to expect.
namespace Quillmark::Runtime {

// The exit code when the reader declines a copy sealed by another key (the default).
inline constexpr int kSealKeyChangedExitCode = 4;

enum class TPinVerdict {
    None,     // an unsealed book never seen sealed: nothing to remember
    First,    // sealed, seen for the first time: its key is remembered now
    Same,     // sealed by the key remembered for it
    OtherKey, // sealed by another key than the one remembered
    LostSeal, // unsealed, but once seen sealed
};

// book: what names the book; value: the public key in hexadecimal and its key id.
using TPins = std::map<std::string, std::string>;

// One pin a line: the book, a tab, the key in hexadecimal, a space, the key id. Malformed
// lines are dropped.
TPins ParsePins(std::string_view text);
std::string FormatPins(const TPins& pins);

// What names a book for its pin: its identity (the entry "qm-id", 32 hexadecimal digits)
// where it has one, else the program file's name.
std::string PinBookOf(const Platform::IArchive& archive, std::u16string_view programPath);

// The verdict for the book, sealed by key (nullopt: unsealed); First records the key in pins.
TPinVerdict CheckPin(TPins& pins, const std::string& book,
                     const std::optional<Shared::TSealKey>& key);

// The question the reader is asked for OtherKey and LostSeal; the answer "no" is the default.
std::u16string PinWarningText(TPinVerdict verdict, const TPins& pins, const std::string& book,
                              const std::optional<Shared::TSealKey>& key);

} // namespace Quillmark::Runtime
