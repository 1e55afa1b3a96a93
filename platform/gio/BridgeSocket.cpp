/*
 * Serves the bridge channel on a Unix socket in a private per-run folder, driven entirely by GLib
 * sources on the default main context. The constructor sweeps stale folders left by dead runs,
 * makes a fresh one, binds under a temporary name and renames it once listening. Accept then
 * admits same-user peers and evicts the oldest ungreeted one when the limit is reached. Each
 * TConnection reads a request without blocking through its Header, Meta and Texts phases; it must
 * first send a Hello with the token before its timer fires, and after that it alternates between
 * reading one whole request and writing its answer. Drop destroys a connection, which closes its
 * socket and detaches its sources.
 */
#include "platform/gio/BridgeSocket.h"

#include "shared/MediaRoute.h"
#include "shared/MemoryAdvice.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Quillmark::Platform {

namespace {

// Also refused as a name by AddFile, so a stored file can never replace the socket.
constexpr const char* kSocketName = "bridge";

// Uses $XDG_RUNTIME_DIR only when it is set, absolute and an existing directory; otherwise GLib's
// temporary folder.
std::string ParentFolder() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && g_path_is_absolute(runtime) &&
        g_file_test(runtime, G_FILE_TEST_IS_DIR)) {
        return runtime;
    }
    return g_get_tmp_dir();
}

// Whether path is a socket that nothing listens on any more (a live one is renamed into place
// only once it listens). Never blocks: a full backlog is no refusal.
bool RefusesConnections(const std::string& path) {
    struct stat info {};
    sockaddr_un address{};
    // Anything but an existing socket whose path fits sun_path with room for the terminating zero
    // (address is zeroed) counts as not refusing, so such an entry is left alone.
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
        path.size() >= sizeof address.sun_path) {
        return false;
    }
    // Non-blocking, so a connect that would have to wait fails with another errno instead, and
    // only ECONNREFUSED marks the socket as dead.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// Folders that runs killed or crashed before their end left in parent: named as this class
// names them, private to this user, and with a socket that nobody listens on. Only their files
// go, then the folder if that leaves it empty.
void RemoveStaleFolders(const std::string& parent) {
    GDir* dir = g_dir_open(parent.c_str(), 0, nullptr);
    if (dir == nullptr) {
        return;
    }
    while (const char* name = g_dir_read_name(dir)) {
        const std::string_view entry(name);
        const std::string folder = parent + "/" + name;
        struct stat info {};
        // 16 is "quillmark-" (10 characters) plus the six characters mkdtemp puts in place of
        // XXXXXX. lstat keeps a symlink with such a name from being followed, and the owner and
        // 077 checks match the 0700 folder the constructor makes.
        if (entry.size() != 16 || !entry.starts_with("quillmark-") ||
            lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid() || (info.st_mode & 077) != 0 ||
            !RefusesConnections(folder + "/" + kSocketName)) {
            continue;
        }
        if (GDir* inside = g_dir_open(folder.c_str(), 0, nullptr)) {
            while (const char* file = g_dir_read_name(inside)) {
                const std::string path = folder + "/" + file;
                struct stat fileInfo {};
                // Only regular files and sockets are unlinked; anything else stays, and then
                // g_rmdir below fails and the folder is kept.
                if (lstat(path.c_str(), &fileInfo) == 0 &&
                    (S_ISREG(fileInfo.st_mode) || S_ISSOCK(fileInfo.st_mode))) {
                    g_unlink(path.c_str());
                }
            }
            g_dir_close(inside);
        }
        g_rmdir(folder.c_str());
    }
    g_dir_close(dir);
}

// A non-blocking socket with nothing to read or no room to write reports G_IO_ERROR_WOULD_BLOCK;
// callers use this to tell waiting apart from a real failure.
bool WouldBlock(GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
}

// Bytes as they come from the peer, in a mapping of their own with huge pages. It grows as they
// arrive, doubling from 1 MiB, so that a length the peer claims bounds it but is never
// allocated before the bytes are there; mremap moves the pages rather than copying them.
class TIncoming {
public:
    TIncoming() = default;
    TIncoming(const TIncoming&) = delete;
    TIncoming& operator=(const TIncoming&) = delete;
    ~TIncoming() { Clear(); }

    // Unmaps the whole buffer rather than shrinking it, so callers must take what they need from
    // Data first.
    void Clear() {
        if (FData != nullptr) {
            munmap(FData, FCapacity);
        }
        FData = nullptr;
        FCapacity = 0;
        FFilled = 0;
    }
    const char* Data() const { return FData; }
    std::size_t Filled() const { return FFilled; }

    // Receives what has come, up to want bytes in all. Returns the count received, 0 at the
    // peer's end, -1 on an error (*blocked when nothing has come yet).
    gssize Receive(GSocket* socket, std::size_t want, bool* blocked) {
        // Grows only when the mapping is full. Example with want = 3 MiB: the first growth maps 1
        // MiB, the next doubles to 2 MiB, and the third gives min(3 MiB, 4 MiB) = 3 MiB, each
        // rounded up to whole pages, so the mapping never exceeds want rounded up to a page.
        if (FFilled == FCapacity) {
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            std::size_t capacity =
                std::min(want, std::max<std::size_t>(FCapacity * 2, std::size_t{1} << 20));
            capacity = (capacity + page - 1) / page * page;
            void* grown = FData == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                           : mremap(FData, FCapacity, capacity, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                *blocked = false;
                return -1;
            }
            FData = static_cast<char*>(grown);
            // The whole mapping, so that it stays one that mremap can grow.
            madvise(FData, capacity, MADV_HUGEPAGE);
            FCapacity = capacity;
        }
        GError* error = nullptr;
        // Asks for no more than want in total, so bytes that belong to the next part of the
        // request stay in the socket for the next receive.
        const gssize got = g_socket_receive(socket, FData + FFilled,
                                            std::min(want, FCapacity) - FFilled, nullptr, &error);
        *blocked = WouldBlock(error);
        g_clear_error(&error);
        if (got > 0) {
            FFilled += static_cast<std::size_t>(got);
        }
        return got;
    }

private:
    char* FData = nullptr;
    std::size_t FCapacity = 0;
    std::size_t FFilled = 0;
};

// The text of units UTF-16 code units at bytes, in memory of its own with huge pages.
std::u16string TextOf(const char* bytes, std::size_t units) {
    // Reserved first so that the advice covers the buffer that assign then fills without
    // reallocating.
    std::u16string text;
    text.reserve(units);
    Shared::AdviseHugePagesInside(text.data(), units * sizeof(char16_t));
    // Page-aligned, so the units may be read in place.
    text.assign(reinterpret_cast<const char16_t*>(bytes), units);
    return text;
}

} // namespace

// The listening socket and its accept source, both released in the TBridgeSocket destructor.
struct TBridgeSocket::TListener {
    GSocket* Socket = nullptr;
    GSource* Source = nullptr;
};

// One peer's state. Phase, HeaderFill, Meta, Table, TextIndex, Text and Request describe the
// request being read and are reset after each one; AnswerHeader, Answer and Written describe the
// answer being sent. Input and Output are never both active.
struct TBridgeSocket::TConnection {
    enum class TPhase { Header, Meta, Texts };

    TBridgeSocket* Owner = nullptr;
    GSocket* Socket = nullptr;
    GSource* Input = nullptr;
    GSource* Output = nullptr;
    GSource* Greeting = nullptr; // the deadline for the token
    bool Greeted = false;
    std::uint64_t Order = 0; // accepted as the Order-th connection

    TPhase Phase = TPhase::Header;
    std::array<std::uint8_t, Shared::kWireRequestHeaderSize> HeaderBytes{};
    std::size_t HeaderFill = 0;
    Shared::TWireRequestHeader Header;
    TIncoming Meta;
    std::vector<Shared::TWireText> Table;
    std::size_t TextIndex = 0;
    TIncoming Text;
    TBridgeSocketRequest Request;

    std::array<std::uint8_t, Shared::kWireAnswerHeaderSize> AnswerHeader{};
    Shared::TWireAnswer Answer;
    std::size_t Written = 0;

    // Destroys every source before closing the socket, so no callback can run with this pointer
    // after it is gone.
    ~TConnection() {
        StopInput();
        StopOutput();
        StopGreetingTimer();
        if (Socket) {
            g_socket_close(Socket, nullptr);
            g_object_unref(Socket);
        }
    }

    void StopInput() {
        if (Input) {
            g_source_destroy(Input);
            g_source_unref(Input);
            Input = nullptr;
        }
    }
    void StopOutput() {
        if (Output) {
            g_source_destroy(Output);
            g_source_unref(Output);
            Output = nullptr;
        }
    }

    void StopGreetingTimer() {
        if (Greeting) {
            g_source_destroy(Greeting);
            g_source_unref(Greeting);
            Greeting = nullptr;
        }
    }

    // On expiry the connection is dropped whether it is in the middle of a request or idle; Finish
    // stops the timer once the token matches.
    void StartGreetingTimer(std::chrono::milliseconds timeout) {
        Greeting = g_timeout_source_new(static_cast<guint>(timeout.count()));
        GSourceFunc expired = [](gpointer data) -> gboolean {
            auto* connection = static_cast<TConnection*>(data);
            connection->Owner->Drop(connection);
            return G_SOURCE_REMOVE;
        };
        g_source_set_callback(Greeting, expired, this, nullptr);
        g_source_attach(Greeting, nullptr);
    }

    // The first request is the token and nothing else: anything longer goes before a byte of
    // it is read, whatever it claims.
    bool IsGreeting(const Shared::TWireRequestHeader& header) const {
        return header.Op == Shared::TWireOp::Hello && header.NameBytes == Owner->FToken.size() &&
               header.ArgsBytes == 0 && header.TextCount == 0 && header.TextUnits == 0;
    }

    void WatchInput() {
        // Watches HUP and ERR as well, so a peer that hangs up wakes Read, whose receive then
        // returns 0 or an error and drops the connection.
        Input = g_socket_create_source(
            Socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
        GSocketSourceFunc read = [](GSocket*, GIOCondition, gpointer data) -> gboolean {
            return static_cast<TConnection*>(data)->Read();
        };
        g_source_set_callback(Input, G_SOURCE_FUNC(read), this, nullptr);
        g_source_attach(Input, nullptr);
    }

    // Frees the meta and text buffers and clears Request, so the next header is read from a clean
    // slate.
    void ResetRequest() {
        Phase = TPhase::Header;
        HeaderFill = 0;
        Meta.Clear();
        Text.Clear();
        Table.clear();
        TextIndex = 0;
        Request = {};
    }

    // Each term is taken as size_t before adding. Example: NameBytes 5, ArgsBytes 20 and TextCount
    // 2 give 25 + 2 × kWireTextEntrySize.
    std::size_t MetaBytes() const {
        return std::size_t{Header.NameBytes} + Header.ArgsBytes +
               std::size_t{Header.TextCount} * Shared::kWireTextEntrySize;
    }

    // Takes the header's name, arguments and table apart; false when the table does not add up.
    bool ParseMeta() {
        Request.Op = Header.Op;
        Request.PageId = Header.PageId;
        // With zero meta bytes nothing was ever received into Meta and Data is null, so Name and
        // Args stay empty.
        if (MetaBytes() > 0) {
            Request.Name.assign(Meta.Data(), Header.NameBytes);
            Request.Args.assign(Meta.Data() + Header.NameBytes, Header.ArgsBytes);
        }
        std::uint64_t units = 0;
        for (std::uint32_t i = 0; i < Header.TextCount; ++i) {
            const auto entry = Shared::DecodeTextEntry(reinterpret_cast<const std::uint8_t*>(
                Meta.Data() + Header.NameBytes + Header.ArgsBytes +
                i * Shared::kWireTextEntrySize));
            // An entry is refused when it has no units, more than kWireMaxTextUnits, or a Slot
            // already in the table, since Request.Texts is keyed by slot.
            if (entry.Units == 0 || entry.Units > Shared::kWireMaxTextUnits ||
                std::any_of(Table.begin(), Table.end(),
                            [&](const auto& other) { return other.Slot == entry.Slot; })) {
                return false;
            }
            // Summed in 64 bits and compared with TextUnits only after every entry, so the
            // header's total must match the table exactly.
            units += entry.Units;
            Table.push_back(entry);
        }
        // Name and Args have been copied out, so the buffer is released before any text is read.
        Meta.Clear();
        return units == Header.TextUnits;
    }

    // Reads what has come; false when the connection is to go.
    gboolean Read() {
        // Loops until the socket would block or the request completes, since one readiness event
        // may carry bytes for several phases. got starts at 1 so a phase that advances without
        // receiving (empty meta, a finished text) goes round again.
        for (;;) {
            bool blocked = false;
            gssize got = 1;
            switch (Phase) {
            case TPhase::Header: {
                GError* error = nullptr;
                got = g_socket_receive(Socket,
                                       reinterpret_cast<gchar*>(HeaderBytes.data()) + HeaderFill,
                                       HeaderBytes.size() - HeaderFill, nullptr, &error);
                blocked = WouldBlock(error);
                g_clear_error(&error);
                if (got > 0) {
                    HeaderFill += static_cast<std::size_t>(got);
                }
                if (HeaderFill == HeaderBytes.size()) {
                    const auto header = Shared::DecodeRequestHeader(HeaderBytes.data());
                    // Before the greeting only a Hello that passes IsGreeting gets through; after
                    // it, any Hello is refused. An undecodable header is dropped as well.
                    if (!header || Greeted == (header->Op == Shared::TWireOp::Hello) ||
                        (!Greeted && !IsGreeting(*header))) {
                        // Drop destroys this object; nothing but the return may follow it.
                        return Owner->Drop(this), G_SOURCE_REMOVE;
                    }
                    Header = *header;
                    Phase = TPhase::Meta;
                }
                break;
            }
            case TPhase::Meta:
                // With MetaBytes zero no receive happens and the phase moves straight on.
                if (Meta.Filled() < MetaBytes()) {
                    got = Meta.Receive(Socket, MetaBytes(), &blocked);
                }
                if (Meta.Filled() == MetaBytes()) {
                    if (!ParseMeta()) {
                        return Owner->Drop(this), G_SOURCE_REMOVE;
                    }
                    Phase = TPhase::Texts;
                    Text.Clear();
                }
                break;
            case TPhase::Texts:
                if (TextIndex < Table.size()) {
                    // Each text is received into a buffer of its own, sized from its table entry,
                    // then copied out by TextOf, and the buffer is freed before the next text.
                    const std::size_t want = Table[TextIndex].Units * sizeof(char16_t);
                    got = Text.Receive(Socket, want, &blocked);
                    if (Text.Filled() == want) {
                        Request.Texts[Table[TextIndex].Slot] =
                            TextOf(Text.Data(), Table[TextIndex].Units);
                        Text.Clear();
                        ++TextIndex;
                    }
                }
                // Also true at once for a request with no texts.
                if (TextIndex == Table.size()) {
                    return Finish();
                }
                break;
            }
            // 0 means the peer closed; a negative value that is not would-block is a socket error.
            // Both end the connection.
            if (got == 0 || (got < 0 && !blocked)) {
                return Owner->Drop(this), G_SOURCE_REMOVE;
            }
            if (got < 0) {
                return G_SOURCE_CONTINUE;
            }
        }
    }

    gboolean Finish() {
        // A Hello reaching here has already passed IsGreeting, so only the token's bytes remain to
        // compare. Returning Read() goes on reading anything sent after the greeting, and its
        // result decides whether the input source stays.
        if (Request.Op == Shared::TWireOp::Hello) {
            if (!Shared::SameToken(Request.Name, Owner->FToken)) {
                return Owner->Drop(this), G_SOURCE_REMOVE;
            }
            Greeted = true;
            StopGreetingTimer();
            ResetRequest();
            return Read();
        }
        // Nothing more comes before the answer; the handler may run a nested main loop.
        g_source_destroy(Input);
        g_source_unref(Input);
        Input = nullptr;
        ++Owner->FHandled;
        // The handler gets Request by non-const reference and may change it; ResetRequest clears
        // it afterwards.
        Answer = Owner->FHandler(Request);
        ResetRequest();
        AnswerHeader = Shared::EncodeAnswerHeader(Answer.Header);
        Written = 0;
        // Sends what the socket takes now; it either arms Output for the rest or goes back to
        // watching input.
        Write();
        return G_SOURCE_REMOVE;
    }

    std::size_t AnswerSize() const { return AnswerHeader.size() + Answer.Header.Bytes; }

    // Writes what the socket takes now; the rest when it can take more.
    gboolean Write() {
        while (Written < AnswerSize()) {
            const char* from = nullptr;
            std::size_t count = 0;
            // The header goes first, then the payload from Text16 when Kind is Utf16Text and from
            // Bytes otherwise; Answer.Header.Bytes counts payload bytes in either case.
            if (Written < AnswerHeader.size()) {
                from = reinterpret_cast<const char*>(AnswerHeader.data()) + Written;
                count = AnswerHeader.size() - Written;
            } else {
                const std::size_t at = Written - AnswerHeader.size();
                from = Answer.Header.Kind == Shared::TWireAnswerKind::Utf16Text
                           ? reinterpret_cast<const char*>(Answer.Text16.data()) + at
                           : Answer.Bytes.data() + at;
                count = Answer.Header.Bytes - at;
            }
            GError* error = nullptr;
            const gssize sent = g_socket_send(Socket, from, count, nullptr, &error);
            const bool blocked = WouldBlock(error);
            g_clear_error(&error);
            // A send of 0 bytes, or an error other than would-block, drops the connection.
            if (sent <= 0 && !blocked) {
                Owner->Drop(this);
                return G_SOURCE_REMOVE;
            }
            if (sent < 0) {
                // Created only once; when Write is later called from this source, returning
                // G_SOURCE_CONTINUE keeps it armed.
                if (!Output) {
                    Output = g_socket_create_source(Socket, G_IO_OUT, nullptr);
                    GSocketSourceFunc write = [](GSocket*, GIOCondition,
                                                 gpointer data) -> gboolean {
                        return static_cast<TConnection*>(data)->Write();
                    };
                    g_source_set_callback(Output, G_SOURCE_FUNC(write), this, nullptr);
                    g_source_attach(Output, nullptr);
                }
                return G_SOURCE_CONTINUE;
            }
            Written += static_cast<std::size_t>(sent);
        }
        Answer = {};
        // Output is this very source when it called; it goes once the call returns.
        if (Output) {
            g_source_unref(Output);
            Output = nullptr;
        }
        // Input is watched again only now, so the next request is read only after the whole answer
        // has gone.
        WatchInput();
        return G_SOURCE_REMOVE;
    }
};

TBridgeSocket::TBridgeSocket(std::string token, THandler handler, TBridgeLimits limits)
    : FToken(std::move(token)), FHandler(std::move(handler)), FLimits(limits),
      FListener(new TListener) {
    // The sweep runs before this run's folder exists, so it never meets it.
    RemoveStaleFolders(ParentFolder());
    std::string folder = ParentFolder() + "/quillmark-XXXXXX";
    // The six X's are replaced and the folder is made with mode 0700; the sweep's name length and
    // mode checks depend on both.
    if (g_mkdtemp_full(folder.data(), 0700) == nullptr) {
        throw std::runtime_error("cannot make a private folder in " + ParentFolder());
    }
    FFolder = folder;
    const std::string path = SocketPath();
    // Bound under another name and renamed once it listens, so that a socket under the real
    // name that refuses is always one whose program is gone.
    const std::string unready = path + ".new";
    GError* error = nullptr;
    // The temporary name is four characters longer than the final path, so this one check covers
    // both.
    if (unready.size() >= sizeof(sockaddr_un{}.sun_path)) {
        g_rmdir(FFolder.c_str());
        throw std::runtime_error("the folder's path is too long for a socket: " + FFolder);
    }
    FListener->Socket =
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
    GSocketAddress* address = g_unix_socket_address_new(unready.c_str());
    // Each step runs only if the one before it succeeded, and error keeps the first failure for
    // the message.
    const bool listening =
        FListener->Socket && g_socket_bind(FListener->Socket, address, FALSE, &error) &&
        g_socket_listen(FListener->Socket, &error) && g_rename(unready.c_str(), path.c_str()) == 0;
    g_object_unref(address);
    // Both names are unlinked because the failure may have come before or after the rename, then
    // the folder is removed.
    if (!listening) {
        const std::string message = error ? error->message : "no socket";
        g_clear_error(&error);
        if (FListener->Socket) {
            g_object_unref(FListener->Socket);
            FListener->Socket = nullptr;
        }
        g_unlink(unready.c_str());
        g_unlink(path.c_str());
        g_rmdir(FFolder.c_str());
        throw std::runtime_error("cannot listen on " + path + ": " + message);
    }
    // Non-blocking so that Accept's loop ends when no peer is waiting instead of stalling the main
    // loop.
    g_socket_set_blocking(FListener->Socket, FALSE);
    FListener->Source = g_socket_create_source(FListener->Socket, G_IO_IN, nullptr);
    GSocketSourceFunc accept = [](GSocket*, GIOCondition, gpointer data) -> gboolean {
        static_cast<TBridgeSocket*>(data)->Accept();
        return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(FListener->Source, G_SOURCE_FUNC(accept), this, nullptr);
    g_source_attach(FListener->Source, nullptr);
}

TBridgeSocket::~TBridgeSocket() {
    // Connections go first, which detaches their sources and closes their sockets before the
    // listener and the folder are removed.
    FConnections.clear();
    if (FListener->Source) {
        g_source_destroy(FListener->Source);
        g_source_unref(FListener->Source);
    }
    if (FListener->Socket) {
        g_socket_close(FListener->Socket, nullptr);
        g_object_unref(FListener->Socket);
    }
    g_unlink(SocketPath().c_str());
    // Only names recorded by AddFile are unlinked; anything else left in the folder makes g_rmdir
    // fail.
    for (const auto& [name, added] : FFiles) {
        g_unlink((FFolder + "/" + name).c_str());
    }
    g_rmdir(FFolder.c_str());
}

std::string TBridgeSocket::SocketPath() const {
    return FFolder + "/" + kSocketName;
}

bool TBridgeSocket::AddFile(const std::string& name, std::span<const std::uint8_t> bytes) {
    // Refuses names that would leave the folder, name the folder itself or its parent, or replace
    // the socket.
    if (name.empty() || name.find('/') != std::string::npos || name == kSocketName || name == "." ||
        name == "..") {
        return false;
    }
    const std::string path = FFolder + "/" + name;
    // Recorded before the write, so the destructor unlinks the name even when the write fails.
    FFiles[name] = true;
    return g_file_set_contents_full(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                                    static_cast<gssize>(bytes.size()),
                                    G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
}

void TBridgeSocket::Accept() {
    // Accepts every waiting peer on one readiness event; the loop ends at the first failed accept,
    // which on the non-blocking listener includes having none left.
    for (;;) {
        GError* error = nullptr;
        GSocket* client = g_socket_accept(FListener->Socket, nullptr, &error);
        g_clear_error(&error);
        if (!client) {
            return;
        }
        // A peer running under another user id, or one whose credentials cannot be read, is closed
        // at once.
        GCredentials* credentials = g_socket_get_credentials(client, nullptr);
        const bool sameUser = credentials != nullptr &&
                              g_credentials_get_unix_user(credentials, nullptr) == geteuid();
        if (credentials) {
            g_object_unref(credentials);
        }
        if (!sameUser) {
            g_socket_close(client, nullptr);
            g_object_unref(client);
            continue;
        }
        // At the limit, the ungreeted connection accepted earliest is dropped to make room; when
        // all are greeted the newcomer is refused instead.
        if (FConnections.size() >= FLimits.MaxConnections && !DropOldestUngreeted()) {
            // Every place is held by a peer that showed the token.
            g_socket_close(client, nullptr);
            g_object_unref(client);
            continue;
        }
        g_socket_set_blocking(client, FALSE);
        auto connection = std::make_unique<TConnection>();
        connection->Owner = this;
        connection->Socket = client;
        // FAccepted only ever increases, so Order ranks connections by arrival for
        // DropOldestUngreeted.
        connection->Order = ++FAccepted;
        connection->StartGreetingTimer(FLimits.GreetingTimeout);
        connection->WatchInput();
        TConnection* key = connection.get();
        // Keyed by its own address so that Drop can erase it from the raw pointer the callbacks
        // hold.
        FConnections[key] = std::move(connection);
    }
}

void TBridgeSocket::Drop(TConnection* connection) {
    // Erasing destroys the TConnection, closing its sources and socket; callers must not touch it
    // afterwards.
    FConnections.erase(connection);
}

bool TBridgeSocket::DropOldestUngreeted() {
    TConnection* oldest = nullptr;
    for (const auto& [key, connection] : FConnections) {
        // Keeps the smallest Order among connections not yet greeted, which is the one accepted
        // earliest.
        if (!connection->Greeted && (oldest == nullptr || connection->Order < oldest->Order)) {
            oldest = key;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    Drop(oldest);
    return true;
}

} // namespace Quillmark::Platform
