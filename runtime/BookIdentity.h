#pragma once

#include "shared/ZipFile.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a book is to its readers' data. A book carries an identity that the packer keeps for
// its folder, so that the reader's place, storage and page files survive a rename, a copy and
// the author's next edition, while two books that merely share a file name never share them.
// Books built before identities existed keep the key they always had: the program file's name.
namespace Quillmark::Runtime {

// The archive entry (and the file of the author's folder it is packed from) that holds the
// identity: 32 hexadecimal digits, optionally followed by a line end.
inline constexpr std::u16string_view kBookIdEntry = u"qm-id";
inline constexpr std::size_t kBookIdDigits = 32;

// The identity in the entry's text, in lower case; empty when the text is not one (white space
// around it and a UTF-8 byte order mark are allowed).
std::string ParseBookId(std::span<const std::uint8_t> text);

struct TBookIdentity {
    // 32 lower-case hexadecimal digits; empty for a book without an identity.
    std::string Id;
    // What names the reader's data folders: "book-" and Id, or, for a book without an identity,
    // the program file's name.
    std::u16string Key;
    // The program file's name: the key of books without an identity, and so of the data that an
    // earlier edition may have left.
    std::u16string FileName;
};

// The identity of the book in archive, run from the program file at programPath. An entry that
// is missing, oversized or not an identity leaves the book without one.
TBookIdentity BookIdentity(const Platform::IArchive& archive, std::u16string_view programPath);

// Where the reader's data of a book lives, each ending with a path delimiter; all empty when
// dataHome is empty.
struct TReaderDataFolders {
    // The files pages write when the book's own folder is not theirs to write.
    std::u16string PageFiles;
    // The engine's storage: local storage, IndexedDB, service workers, ...
    std::u16string EngineData;
    std::u16string EngineCache;
};

// A book with an identity: dataHome/quillmark/book-ID/files/, dataHome/quillmark/book-ID/engine/
// and cacheHome/quillmark/book-ID/. A book without: dataHome/quillmark/NAME/, dataHome/NAME/ and
// cacheHome/NAME/, where its engine and its pages have always kept them.
TReaderDataFolders ReaderDataFolders(const TBookIdentity& identity, std::u16string_view dataHome,
                                     std::u16string_view cacheHome);

struct TTakenOver {
    bool PageFiles = false;
    bool EngineData = false;
};

// A book with an identity whose folders do not exist yet takes over, once, the page files and
// the engine's storage that an edition without an identity kept under the program file's name:
// the old folders are moved, so that no other book of that name finds them again. The engine's
// old folder is taken only when it holds nothing but the engine's own files, since it sits
// among other programs' folders and could be one of theirs. The cache is not carried over.
TTakenOver TakeOverOldReaderData(const TBookIdentity& identity, std::u16string_view dataHome,
                                 std::u16string_view cacheHome);

// The names that the engine writes into its data folder; a folder holding anything else is not
// the engine's.
bool IsEngineDataName(std::u16string_view name);

} // namespace Quillmark::Runtime
