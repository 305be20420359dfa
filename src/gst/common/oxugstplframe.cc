#include "gst/common/oxugstplframe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine-standin/oxuutility.h"
#include "gst/common/oxumessage.h"
#include "gst/common/oxustreamcaps.h"

namespace {

// The app source never waits for its consumer: need-data and enough-data are ignored.
void appsrc_need_data_cb(GstAppSrc*, guint, gpointer) {}
void appsrc_enough_data_cb(GstAppSrc*, gpointer) {}
void appsrc_destroy_notify_cb(gpointer) {}

constexpr int kTeardownTries = 21;
constexpr auto kTeardownSleep = std::chrono::milliseconds(50);

// A flow error says why streaming stopped only in its debug text.
bool NotNegotiated(const GError* error, const gchar* debug)
{
    return (error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_NEGOTIATION) ||
           (debug && std::strstr(debug, "reason not-negotiated"));
}

uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Whether a block names the video stream of `held`: the codec and the size
// (words 1 and 2 of the video half, as the MP4 reader writes them).
bool SameVideo(const uint8_t* block, const __OxuMediaInfo& held)
{
    return ReadU32(block) == held.video.codec && ReadU32(block + 4) == held.video.word1 &&
           ReadU32(block + 8) == held.video.word2;
}

} // namespace

OxuGstPlFrame::OxuGstPlFrame(const OxuGstPlTraits& traits, OxuOnlineCallback& callback, OxuGstPlChain& chain)
    : traits_(traits), callback_(&callback), chain_(chain), pipeline_(std::make_unique<TavGstPipeline>(*this))
{
    resource_ = TavFactory::AcquireResource(traits_.engine);
    OxuMediaInfoReset(block_);
    srcCallbacks_.need_data = appsrc_need_data_cb;
    srcCallbacks_.enough_data = appsrc_enough_data_cb;
}

OxuGstPlFrame::~OxuGstPlFrame()
{
    // Errors that the way down to NULL brings are not faults of the stream.
    tearingDown_ = true;
    pipeline_->SetPipelineState(GST_STATE_NULL);
    int tries = 0;
    if (traits_.teardownWait) {
        // The bus thread reports NULL meanwhile; this thread holds nothing it takes.
        while (tries < kTeardownTries) {
            std::this_thread::sleep_for(kTeardownSleep);
            if (nullReached_)
                break;
            tries++;
        }
    }
    OxuUtility::Log(OXU_LOG_INFO, "[tav] pipeline set to destroy %d %d", tries, nullReached_ ? 1 : 0);
    TavFactory::ReleaseResource(resource_);
    // Joins the bus thread: no handler runs after this.
    pipeline_.reset();
}

bool OxuGstPlFrame::MakeHead(uint32_t codec, OxuGstPlHead& head)
{
    const char* parser;
    const char* media;
    if (codec == OXU_CODEC_H264) {
        parser = "h264parse";
        media = "video/x-h264";
        head.decoder = TAV_ELEM_H264_DECODER;
    } else if (codec == OXU_CODEC_H265) {
        parser = "h265parse";
        media = "video/x-h265";
        head.decoder = TAV_ELEM_H265_DECODER;
    } else {
        return false;
    }
    head.appsrc = Make("appsrc");
    head.parser = Make(parser);
    head.counter = Make("oxucounter");
    if (head.appsrc) {
        head.appsrc->SetProperty("is-live", true);
        head.appsrc->SetProperty("max-buffers", 3);
        gst_app_src_set_callbacks(GST_APP_SRC(head.appsrc->GetGstElement()), &srcCallbacks_, this,
                                  appsrc_destroy_notify_cb);
        GstCaps* caps = gst_caps_new_simple(media, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                            G_TYPE_STRING, "au", nullptr);
        head.appsrc->SetProperty("caps", static_cast<void*>(caps));
        gst_caps_unref(caps);
    }
    return true;
}

TavGstElem* OxuGstPlFrame::Make(const char* factory)
{
    TavGstElem* element = TavGstElem::Create(factory);
    if (!element) {
        // Every rebuild tries again: name the factory only once.
        static std::mutex lock;
        static std::set<std::string> named;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (named.insert(factory).second)
                g_printerr(
                    "[tav] missing element factory \"%s\": the sub-pipeline is not built until it is installed\n",
                    factory);
        }
        Missing(std::string("Missing element factory \"") + factory +
                "\" (is its plug-in installed?): the sub-pipeline is not built");
    }
    return element;
}

TavGstElem* OxuGstPlFrame::MakeRate()
{
    TavGstElem* rate = Make("videorate");
    if (rate)
        g_object_set(rate->GetGstElement(), "skip-to-first", TRUE, "max-duplication-time", kMaxRepeat, nullptr);
    return rate;
}

TavGstElem* OxuGstPlFrame::MakeEngine(__TavElemType kind)
{
    TavGstElem* element = TavFactory::Create(kind, resource_);
    if (!element) {
        const char* what = kind == TAV_ELEM_H264_DECODER   ? "H.264 decoder"
                           : kind == TAV_ELEM_H265_DECODER ? "H.265 decoder"
                           : kind == TAV_ELEM_DISPLAY_SINK ? "display sink"
                                                           : "element";
        // The engine names what it misses on standard error itself.
        Missing(std::string("The engine cannot make its ") + what + ": the sub-pipeline is not built");
    }
    return element;
}

void OxuGstPlFrame::Missing(const std::string& text)
{
    missingWarned_ = true;
    callback_->Warnings().Fail({GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN, text, ""}, false);
}

bool OxuGstPlFrame::Start(const std::vector<TavGstElem*>& chain, TavGstElem* appsrc, TavGstElem* counter)
{
    return Start(chain, {}, appsrc, counter);
}

bool OxuGstPlFrame::Start(const std::vector<TavGstElem*>& chain, const std::vector<OxuGstPlBranch>& branches,
                          TavGstElem* appsrc, TavGstElem* counter)
{
    bool warned = missingWarned_;
    missingWarned_ = false;
    std::vector<TavGstElem*> all(chain);
    for (const OxuGstPlBranch& b : branches)
        all.insert(all.end(), b.begin(), b.end());
    for (TavGstElem* e : all) {
        if (!e) {
            // An element made by other means than Make has no name to tell.
            if (!warned)
                Missing("An element of the sub-pipeline cannot be made: the sub-pipeline is not built");
            for (TavGstElem* made : all)
                delete made;
            return false;
        }
    }
    // Link results are not looked at: a chain that does not run shows as
    // missing counter messages, which the manager answers with a rebuild.
    AddAndLink(chain);
    for (const OxuGstPlBranch& b : branches)
        AddAndLink(b);
    if (!branches.empty() && !chain.empty()) {
        GstElement* tee = chain.back()->GetGstElement();
        for (const OxuGstPlBranch& b : branches) {
            if (b.empty())
                continue;
            GstPad* src = gst_element_request_pad_simple(tee, "src_%u");
            GstPad* sink = gst_element_get_static_pad(b.front()->GetGstElement(), "sink");
            bool linked = src && sink && GST_PAD_LINK_SUCCESSFUL(gst_pad_link(src, sink));
            // The tee keeps the pad until the pipeline goes.
            if (src)
                gst_object_unref(src);
            if (sink)
                gst_object_unref(sink);
            if (!linked) {
                g_printerr("Tee could not be linked.\n");
                break;
            }
        }
    }
    appsrc_ = appsrc->GetGstElement();
    counter_ = counter ? counter->GetGstElement() : nullptr;
    pipeline_->SetPipelineState(GST_STATE_PLAYING);
    return true;
}

void OxuGstPlFrame::AddAndLink(const std::vector<TavGstElem*>& elements)
{
    GstElement* prev = nullptr;
    for (TavGstElem* e : elements) {
        pipeline_->ElementAdd(e);
        if (prev)
            gst_element_link(prev, e->GetGstElement());
        prev = e->GetGstElement();
    }
}

uint32_t OxuGstPlFrame::PushFrame(__VideoFrame& frame)
{
    switch (frame.type) {
    case OXU_FRAME_AUDIO:
        return 0;
    case OXU_FRAME_MEDIAINFO: {
        // A block shorter than the record would be read past its end.
        if (frame.size < OXU_MEDIAINFO_SIZE)
            return 0;
        bool same = SameVideo(frame.data, block_);
        std::memcpy(&block_, frame.data, OXU_MEDIAINFO_SIZE);
        initialised_ = true;
        if (traits_.initOnMediaInfo)
            OnMediaInfo(same);
        return 1;
    }
    case OXU_FRAME_VIDEO:
        return PushVideo(frame);
    default:
        return 1;
    }
}

// At most one chain per sub-pipeline: the server repeats its block at every
// reconnect, and a chain built beside the running one would stay for good.
void OxuGstPlFrame::OnMediaInfo(bool sameVideo)
{
    switch (chainState_) {
    case ChainState::kNone:
        // A block naming no usable codec leaves no chain to feed: frames are
        // dropped until a usable block builds one, instead of piling up in an
        // app source that nothing drains.
        if (chain_.Init(block_) == 1) {
            chainState_ = ChainState::kRunning;
        } else {
            appsrc_ = nullptr;
        }
        break;
    case ChainState::kRunning:
        if (sameVideo)
            break; // a reconnect: the running chain fits, the block is only stored
        // The stream changed: this chain no longer fits it. Frames are dropped
        // until the manager, which answers "oxuidle" with a rebuild, has made a
        // fresh sub-pipeline from the newest block it cached.
        appsrc_ = nullptr;
        chainState_ = ChainState::kReplacing;
        OxuPostIdle(GST_ELEMENT(pipeline_->GetPipeline()));
        break;
    case ChainState::kReplacing:
        break;
    }
}

uint32_t OxuGstPlFrame::PushVideo(__VideoFrame& frame)
{
    const uint8_t* data = frame.data;
    uint32_t size = frame.size;
    if (frame.subtype == OXU_SUBTYPE_KEY) {
        if (size < OXU_KEY_PREFIX_SIZE)
            return 0;
        if (!chain_.AcceptKeyCodec(ReadU32(data)))
            return 0;
        data += OXU_KEY_PREFIX_SIZE;
        size -= OXU_KEY_PREFIX_SIZE;
    }
    if (!initialised_ || !appsrc_)
        return 0;

    // A payload that lies in a buffer is handed on by sharing that buffer's
    // memory; only a borrowed one is copied.
    GstBuffer* buffer = nullptr;
    if (frame.buffer) {
        buffer = gst_buffer_copy_region(frame.buffer, GST_BUFFER_COPY_MEMORY,
                                        frame.bufferOffset + static_cast<gsize>(data - frame.data), size);
        // Only the memory bookkeeping of the share; the buffer carries no flags.
        if (buffer)
            GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_TAG_MEMORY);
    }
    if (!buffer) {
        buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (size)
            gst_buffer_fill(buffer, 0, data, size);
    }

    const OxuFrameClock::Time time = clock_.Next(frame.seconds * 1000 + frame.milliseconds);
    GST_BUFFER_PTS(buffer) = time.pts;
    if (time.discont)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = 0;
    GST_BUFFER_OFFSET_END(buffer) = 0;

    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) != GST_FLOW_OK)
        printf("%s--%d gst_app_src_push_buffer falied\n", traits_.failPath, traits_.failLine);
    return 1;
}

void OxuGstPlFrame::OnHandleStateChanged(GstBus*, TavGstMsg* msg)
{
    if (msg && msg->IsInState(GST_STATE_NULL))
        nullReached_ = true;
}

// The first ERROR of this sub-pipeline object is the cause; what follows it
// (upstream elements that stop streaming) is its consequence.
void OxuGstPlFrame::OnHandleError(GstBus*, TavGstMsg* msg)
{
    if (!msg || errorSeen_ || tearingDown_)
        return;
    errorSeen_ = true;
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg->GetMessage(), &error, &debug);
    GstObject* source = msg->GetSource();
    const char* name = source ? GST_OBJECT_NAME(source) : nullptr;
    std::string text = std::string("Sub-pipeline element \"") + (name ? name : "") + "\": " + error->message;
    // The element's own words come after the location line of the debug text.
    const char* detail = debug ? std::strchr(debug, '\n') : nullptr;
    if (detail && detail[1])
        text += std::string(" (") + (detail + 1) + ")";
    GQuark domain = error->domain;
    gint code = error->code;
    std::string stream = NotNegotiated(error, debug) ? StreamBeyondChain() : std::string();
    if (!stream.empty()) {
        // The debug text keeps the element's own report.
        text = "The sub-pipeline cannot take the stream: " + stream + "; it takes 8-bit 4:2:0 video";
        domain = GST_STREAM_ERROR;
        code = GST_STREAM_ERROR_FORMAT;
    }
    callback_->Warnings().Fail({domain, code, text, debug ? debug : ""}, true);
    g_error_free(error);
    g_free(debug);
}

// The chains take 8-bit 4:2:0 video behind the decoder; a stream that fails
// to negotiate and is anything else is named from what the parser made of it.
// The parser's pad holds its caps even where the chain refused them.
std::string OxuGstPlFrame::StreamBeyondChain() const
{
    GstElement* counter = counter_;
    GstPad* sink = counter ? gst_element_get_static_pad(counter, "sink") : nullptr;
    GstPad* parser = sink ? gst_pad_get_peer(sink) : nullptr;
    GstCaps* caps = parser ? gst_pad_get_current_caps(parser) : nullptr;
    std::string stream = OxuStreamBeyond8Bit420(caps);
    if (caps)
        gst_caps_unref(caps);
    if (parser)
        gst_object_unref(parser);
    if (sink)
        gst_object_unref(sink);
    return stream;
}

void OxuGstPlFrame::OnHandleElement(GstBus*, TavGstMsg* msg)
{
    if (!msg)
        return;
    const char* type = OxuMessageType(msg->GetMessage());
    GstElement* counter = counter_;
    if (!type || std::strcmp(type, OXU_MESSAGE_COUNTER) != 0 || !counter || msg->GetSource() != GST_OBJECT(counter))
        return;
    counterMessages_++;
    const char* fps = gst_structure_get_string(msg->GetStructure(), "oxufps");
    if (fps && static_cast<int>(strtol(fps, nullptr, 10)) > 0)
        positiveRates_++;
    if (counterMessages_ == 3) {
        bool online = positiveRates_ >= 3;
        // Three seconds of flow end an outage, alive reports or not.
        if (online)
            callback_->Warnings().Recovered();
        if (traits_.aliveReports)
            callback_->Online(online);
        counterMessages_ = 0;
        positiveRates_ = 0;
    }
}
