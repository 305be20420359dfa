#include "gst/source/oxuveskmp4src.h"

#include <chrono>

#include "gst/source/oxuvaqueue.h"

OxuVeskMP4Src::OxuVeskMP4Src(std::string path, OxuVAQueue& queue, GstObject* element)
    : m_location(path), m_queue(queue), m_pipeline(std::move(path), *this), m_element(element)
{
    Start();
}

OxuVeskMP4Src::~OxuVeskMP4Src()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread) {
        m_stop = true;
        m_thread->join();
        m_thread.reset();
    }
}

unsigned int OxuVeskMP4Src::Start()
{
    if (!m_thread)
        m_thread = std::make_unique<std::thread>(RunData, this);
    return 1;
}

void OxuVeskMP4Src::RunData(void* self)
{
    if (self)
        static_cast<OxuVeskMP4Src*>(self)->RunData1();
}

void OxuVeskMP4Src::RunData1()
{
    while (!m_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void OxuVeskMP4Src::OnTranscFrame(__VideoFrame& frame)
{
    m_queue.PostFrame(frame);
}
