#include "platform/gio/GstSoundPlayer.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <cstring>

namespace Quillmark::Platform {

namespace {

constexpr const char* kDefaultSink = "autoaudiosink";

bool IsRiffWave(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
           std::memcmp(bytes.data() + 8, "WAVE", 4) == 0;
}

// Drops an element that never made it into the pipeline (a floating reference).
void Discard(GstElement* element) {
    if (element != nullptr) {
        gst_object_unref(gst_object_ref_sink(element));
    }
}

} // namespace

struct TGstSoundPlayer::TPipeline {
    GstElement* Pipeline = nullptr;
    // Reads the caller's bytes in place; it owns nothing of them.
    GInputStream* Stream = nullptr;
    GSource* Watch = nullptr;
    bool Loop = false;
    unsigned Repeats = 0;

    TPipeline() = default;
    TPipeline(const TPipeline&) = delete;
    TPipeline& operator=(const TPipeline&) = delete;
    ~TPipeline() {
        if (Watch != nullptr) {
            g_source_destroy(Watch);
            g_source_unref(Watch);
        }
        if (Pipeline != nullptr) {
            // Going down to NULL joins the streaming threads: after it nothing reads the bytes.
            gst_element_set_state(Pipeline, GST_STATE_NULL);
            gst_object_unref(Pipeline);
        }
        if (Stream != nullptr) {
            g_object_unref(Stream);
        }
    }
};

struct TGstSoundPlayer::TBusHandler {
    static gboolean OnMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
        auto* player = static_cast<TGstSoundPlayer*>(data);
        TPipeline* current = player->FCurrent.get();
        if (current == nullptr) {
            return G_SOURCE_REMOVE;
        }
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            if (current->Loop && gst_element_seek_simple(current->Pipeline, GST_FORMAT_TIME,
                                                         GST_SEEK_FLAG_FLUSH, 0)) {
                ++current->Repeats;
                return G_SOURCE_CONTINUE;
            }
            // Finished: release the output device and the caller's bytes. This destroys the
            // watch that is being dispatched, which GLib allows.
            player->FCurrent.reset();
            return G_SOURCE_REMOVE;
        case GST_MESSAGE_ERROR:
            // Damaged sound data or an output that failed: the sound just ends, as no caller is
            // waiting for an answer any more.
            player->FCurrent.reset();
            return G_SOURCE_REMOVE;
        default:
            return G_SOURCE_CONTINUE;
        }
    }
};

TGstSoundPlayer::TGstSoundPlayer(std::string sink) : FSink(std::move(sink)) {
    if (FSink.empty()) {
        FSink = kDefaultSink;
    }
}

TGstSoundPlayer::~TGstSoundPlayer() {
    Stop();
}

unsigned TGstSoundPlayer::Repeats() const {
    return FCurrent ? FCurrent->Repeats : 0;
}

bool TGstSoundPlayer::Stop() {
    FCurrent.reset();
    return true;
}

bool TGstSoundPlayer::Play(std::span<const std::uint8_t> wav, bool loop) {
    Stop();
    if (!IsRiffWave(wav) || !gst_init_check(nullptr, nullptr, nullptr)) {
        return false;
    }
    auto current = std::make_unique<TPipeline>();
    current->Loop = loop;
    current->Stream =
        g_memory_input_stream_new_from_data(wav.data(), static_cast<gssize>(wav.size()), nullptr);

    GstElement* source = gst_element_factory_make("giostreamsrc", nullptr);
    GstElement* parser = gst_element_factory_make("wavparse", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GError* error = nullptr;
    GstElement* sink = gst_parse_bin_from_description(FSink.c_str(), TRUE, &error);
    if (error != nullptr) {
        // Also for a description that parsed only in part (an unknown property, say).
        g_error_free(error);
        Discard(sink);
        sink = nullptr;
    }
    if (source == nullptr || parser == nullptr || convert == nullptr || resample == nullptr ||
        sink == nullptr) {
        // A plugin is missing or the sink description is wrong.
        for (GstElement* element : {source, parser, convert, resample, sink}) {
            Discard(element);
        }
        return false;
    }
    current->Pipeline = gst_pipeline_new("quillmark-sound");
    gst_bin_add_many(GST_BIN(current->Pipeline), source, parser, convert, resample, sink, nullptr);
    if (!gst_element_link_many(source, parser, convert, resample, sink, nullptr)) {
        return false;
    }
    g_object_set(source, "stream", current->Stream, nullptr);

    GstBus* bus = gst_element_get_bus(current->Pipeline);
    current->Watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(current->Watch, G_SOURCE_FUNC(&TBusHandler::OnMessage), this, nullptr);
    g_source_attach(current->Watch, g_main_context_get_thread_default());

    if (gst_element_set_state(current->Pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return false;
    }
    FCurrent = std::move(current);
    return true;
}

} // namespace Quillmark::Platform
