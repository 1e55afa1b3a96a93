#pragma once

// Recording doubles of the desktop stand-ins for the script-bridge tests.

#include "shared/Dialogs.h"
#include "shared/GlobalMainForm.h"
#include "shared/Shell.h"
#include "shared/SoundPlayer.h"
#include "shared/WindowHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quillmark::Tests {

class TRecordingShell : public Shared::IShell {
public:
    // One shell call as recorded: Verb names the method, and Arguments stays empty for open and
    // explore. The defaulted equality lets a test compare a whole vector of expected calls in one
    // check.
    struct TCall {
        std::string Verb;
        std::u16string Path;
        std::u16string Arguments;
        bool operator==(const TCall&) const = default;
    };
    std::vector<TCall> Calls;
    // Returned by all three shell methods, so a test can make the shell report failure.
    bool Answer = true;

    bool Open(std::u16string_view path) override {
        Calls.push_back({"open", std::u16string(path), {}});
        return Answer;
    }
    bool Exec(std::u16string_view path, std::u16string_view arguments) override {
        Calls.push_back({"exec", std::u16string(path), std::u16string(arguments)});
        return Answer;
    }
    bool Explore(std::u16string_view path) override {
        Calls.push_back({"explore", std::u16string(path), {}});
        return Answer;
    }
};

class TRecordingSoundPlayer : public Shared::ISoundPlayer {
public:
    struct TPlay {
        std::vector<std::uint8_t> Bytes;
        // The pointer the caller passed, valid only while the caller's buffer lives; Bytes is a
        // copy taken at the call and can still be read afterwards.
        const std::uint8_t* Data;
        bool Loop;
    };
    std::vector<TPlay> Plays;
    std::vector<std::string> Events; // "play" and "stop" in call order
    // Only Play returns this; Stop reports success whatever it is set to.
    bool Answer = true;

    bool Play(std::span<const std::uint8_t> wav, bool loop) override {
        Plays.push_back({std::vector<std::uint8_t>(wav.begin(), wav.end()), wav.data(), loop});
        Events.push_back("play");
        return Answer;
    }
    bool Stop() override {
        Events.push_back("stop");
        return true;
    }
};

class TRecordingDialogs : public Shared::IDialogService {
public:
    struct TMessage {
        std::u16string Text;
        std::u16string Caption;
        Shared::TMessageKind Kind;
    };
    struct TSave {
        std::u16string Filter;
        std::u16string DefaultExt;
    };
    std::vector<TMessage> Messages;
    std::vector<TSave> Saves;
    // Returned by every SaveFile call; left unset, SaveFile returns an empty optional.
    std::optional<std::u16string> SaveAnswer;

    void ShowMessage(std::u16string_view text, std::u16string_view caption,
                     Shared::TMessageKind kind) override {
        Messages.push_back({std::u16string(text), std::u16string(caption), kind});
    }
    std::optional<std::u16string> SaveFile(std::u16string_view filter,
                                           std::u16string_view defaultExt) override {
        Saves.push_back({std::u16string(filter), std::u16string(defaultExt)});
        return SaveAnswer;
    }
};

class TRecordingBrowserHost : public Shared::IBrowserHost {
public:
    std::vector<std::string> Calls;
    void ShowFindBar() override { Calls.push_back("find"); }
    void ShowPrintPreview() override { Calls.push_back("preview"); }
};

class TRecordingApplicationHost : public Shared::IApplicationHost {
public:
    std::vector<std::string> Calls;
    void MinimizeApplication() override { Calls.push_back("minimize"); }
    void RestoreApplication() override { Calls.push_back("restore"); }
};

// A runtime main window whose services find, open and play nothing; a test overrides the
// services it looks at.
class TInertMainForm : public Shared::TGlobalMainForm {
public:
    // What CommandLine returns by reference; it stays empty unless a test fills it.
    std::vector<std::u16string> Arguments;

    bool IsRuntime() override { return true; }
    std::u16string ReadFile(std::u16string_view) override { return {}; }
    bool DoFileExists(std::u16string_view) override { return false; }
    void WriteFile(std::u16string_view, std::u16string_view) override {}
    bool OpenFile(std::u16string_view) override { return false; }
    bool OpenFileWith(std::u16string_view, std::u16string_view) override { return false; }
    bool PlayWavSound(std::u16string_view, bool) override { return false; }
    bool HandleDownloableFiles(std::u16string_view) override { return false; }
    // Code that asks this form for the shell, sound player or application host gets null.
    Shared::IShell* Shell() override { return nullptr; }
    Shared::ISoundPlayer* SoundPlayer() override { return nullptr; }
    Shared::IApplicationHost* ApplicationHost() override { return nullptr; }
    const std::vector<std::u16string>& CommandLine() override { return Arguments; }
};

} // namespace Quillmark::Tests
