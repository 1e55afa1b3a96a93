// Content requests: template expansion of a large page, and what the protocol road (factory,
// per-request object, hand-over, Read) adds to a request beyond extraction and expansion.
#include "runtime/ContentRetrieval.h"
#include "shared/AsyncPlugProto.h"
#include "shared/Dialogs.h"
#include "shared/Passphrase.h"
#include "shared/UrlMoniker.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Quillmark;

namespace {

class TSilentDialogs final : public Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view, std::u16string_view, Shared::TMessageKind) override {
        std::fputs("content_bench: unexpected message box\n", stderr);
    }
    std::optional<std::u16string> SaveFile(std::u16string_view, std::u16string_view) override {
        return std::nullopt;
    }
};

class TNullSink final : public Shared::TInterfacedObject<Shared::IInternetProtocolSink> {
public:
    Shared::HRESULT QueryInterface(const Shared::TGUID&, void** obj) override {
        *obj = nullptr;
        return Shared::E_NOINTERFACE;
    }
    Shared::HRESULT ReportData(std::uint32_t, std::uint32_t, std::uint32_t) override {
        return Shared::S_OK;
    }
    Shared::HRESULT ReportResult(Shared::HRESULT, std::uint32_t, const char16_t*) override {
        return Shared::S_OK;
    }
};

// Ordinary page text of about size bytes, with the given references spread evenly.
std::string PageText(std::size_t size, const std::vector<std::string>& references) {
    static const std::string paragraph =
        "<p class=\"body\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
        "eiusmod tempor incididunt ut labore et dolore magna aliqua.</p>\r\n";
    std::string page = "<html><head><title>Bench</title></head><body>\r\n";
    const std::size_t gap = references.empty() ? size : size / (references.size() + 1);
    for (const auto& reference : references) {
        const std::size_t until = page.size() + gap;
        while (page.size() < until) {
            page += paragraph;
        }
        page += reference + "\r\n";
    }
    while (page.size() < size - 16) {
        page += paragraph;
    }
    page += "</body></html>\r\n";
    return page;
}

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    std::mt19937 generator(42);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

struct TFixture {
    std::vector<std::uint8_t> Archive;
    std::unique_ptr<Platform::TZipFile> Zip;
    TSilentDialogs Dialogs;
    std::size_t BigPageSize = 0;

    TFixture() {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
        auto add = [&](std::string name, const std::string& text) {
            entries.emplace_back(std::move(name),
                                 std::vector<std::uint8_t>(text.begin(), text.end()));
        };
        std::vector<std::string> references;
        for (int i = 0; i < 200; ++i) {
            references.push_back("<!--template:parts/t" + std::to_string(i % 5) + ".htm-->");
        }
        const std::string big = PageText(1 << 20, references);
        BigPageSize = big.size();
        add("site/big.html", big);
        for (int t = 0; t < 5; ++t) {
            add("site/parts/t" + std::to_string(t) + ".htm", PageText(2048, {}));
        }
        add("site/page20k.html",
            PageText(20 * 1024, {"<!--template:parts/t0.htm-->", "<!--template:parts/t1.htm-->",
                                 "<!--template:parts/t2.htm-->"}));
        entries.emplace_back("site/picture.bin", RandomBytes(1 << 20));
        // Hostile pages: 400 references to a template that brings its reference back with a
        // little more (every match of a pass replaces all of them again), and a line of 8,000
        // unfinished references (the lazy name runs to the end of the line from each start).
        add("site/grow.htm", "<!--template:grow.htm--><!--x-->");
        std::string growing;
        std::string unfinished;
        for (int i = 0; i < 400; ++i) {
            growing += "<!--template:grow.htm-->";
        }
        for (int i = 0; i < 8000; ++i) {
            unfinished += "<!--template:";
        }
        add("site/growing.html", growing);
        add("site/unfinished.html", unfinished + ">");

        std::vector<Tools::TZipSourceEntry> sources;
        for (auto& [name, bytes] : entries) {
            Tools::TZipSourceEntry entry;
            entry.Name = name;
            entry.Load = [bytes] { return bytes; };
            sources.push_back(std::move(entry));
        }
        Tools::TVectorSink sink;
        Tools::WriteZipArchive(sources, Platform::ArchivePassphrase(), sink);
        Archive = std::move(sink.Bytes);
        Zip = std::make_unique<Platform::TZipFile>(Archive, Platform::ArchivePassphrase());
    }

    std::unique_ptr<Shared::TStream> Answer(std::u16string_view request) {
        std::unique_ptr<Shared::TStream> stream;
        Runtime::ContentRequestStream(*Zip, u"site", u"Bench", Dialogs, request, stream);
        return stream;
    }
};

TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

// The handler alone, as the main window's request handler calls it.
void BM_Handler(benchmark::State& state, const char16_t* request) {
    auto& fixture = Fixture();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto stream = fixture.Answer(request);
        bytes = stream ? stream->Size() : -1;
        benchmark::DoNotOptimize(stream);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The whole road as the engine drives it, with handler behind the qmp scheme: the scheme's
// factory from the session, a request object, Start (hand-over to the component, the handler),
// Read in readSize pieces, Terminate.
void RunRoad(benchmark::State& state, const char16_t* url, std::size_t readSize,
             Shared::TProtocolRequest handler) {
    Shared::AsyncPlugProtoStart();
    {
        Shared::TInternetProtocol component;
        component.SetProtocol(u"qmp");
        component.SetOnRequestStream(std::move(handler));
        component.SetActive(true);
        Shared::TComPtr<TNullSink> sink(new TNullSink);
        std::vector<std::uint8_t> buffer(readSize);
        std::size_t total = 0;
        for (auto _ : state) {
            auto factory = Shared::ProcessInternetSession().FindNameSpace(u"qmp");
            void* obj = nullptr;
            factory->CreateInstance(nullptr, Shared::IID_IInternetProtocol, &obj);
            auto protocol = Shared::TComPtr<Shared::IInternetProtocol>::Attach(
                static_cast<Shared::IInternetProtocol*>(obj));
            total = 0;
            if (protocol->Start(url, sink.Get(), nullptr, 0, 0) == Shared::S_OK) {
                std::uint32_t count = 0;
                while (protocol->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                      &count) == Shared::E_PENDING) {
                    total += count;
                }
                total += count;
                protocol->Terminate(0);
            }
            benchmark::DoNotOptimize(total);
        }
        state.counters["answer_bytes"] = static_cast<double>(total);
    }
    Shared::AsyncPlugProtoEnd();
}

// The content handler behind the road, in 64 KiB reads.
void BM_Road(benchmark::State& state, const char16_t* url) {
    auto& fixture = Fixture();
    RunRoad(state, url, 64 * 1024,
            [&](Shared::TInternetProtocol&, std::u16string_view request,
                std::unique_ptr<Shared::TStream>& stream) {
                Runtime::ContentRequestStream(*fixture.Zip, u"site", u"Bench", fixture.Dialogs,
                                              request, stream);
            });
}

// The road alone: a handler that answers with a small ready-made content.
void BM_RoadOverhead(benchmark::State& state) {
    RunRoad(state, u"qmp://site/x.html", 64,
            [](Shared::TInternetProtocol&, std::u16string_view,
               std::unique_ptr<Shared::TStream>& stream) {
                stream =
                    std::make_unique<Shared::TMemoryStream>(std::vector<std::uint8_t>(16, 'x'));
            });
}

} // namespace

BENCHMARK(BM_RoadOverhead)->Unit(benchmark::kMicrosecond);
// Goal: well under 50 ms for the 1 MiB page with 200 references to 5 templates.
BENCHMARK_CAPTURE(BM_Handler, big_page_200_refs, u"//site/big.html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Road, big_page_200_refs, u"qmp://site/big.html")
    ->Unit(benchmark::kMillisecond);
// Goal: the road adds less than 10 us per request to the handler's own work.
BENCHMARK_CAPTURE(BM_Handler, page_20k_3_refs, u"//site/page20k.html")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Road, page_20k_3_refs, u"qmp://site/page20k.html")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handler, picture_1mib, u"//site/picture.bin")->Unit(benchmark::kMicrosecond);
// Goal: under about a second each, whatever the page asks for (the work bound stops the first).
BENCHMARK_CAPTURE(BM_Handler, hostile_400_growing_refs, u"//site/growing.html")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Handler, hostile_8000_unfinished_refs, u"//site/unfinished.html")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Road, picture_1mib, u"qmp://site/picture.bin")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
