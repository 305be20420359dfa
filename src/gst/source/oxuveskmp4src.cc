#include "gst/source/oxuveskmp4src.h"

#include "gst/source/oxuvaqueue.h"

OxuVeskMP4Src::OxuVeskMP4Src(std::string path, OxuVAQueue& queue, GstObject* element,
                             OxuVeskMP4SrcPl::ErrorReceiver on_error)
    : m_location(path), m_queue(queue),
      m_pipeline(std::move(path), *this, OxuVeskMP4SrcPl::Pacing::RealTime(), std::move(on_error)), m_element(element)
{
    Start();
}

OxuVeskMP4Src::~OxuVeskMP4Src()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread) {
        {
            // Setting the flag under m_stopLock keeps the notify from falling between the idle
            // thread's test of m_stop and its wait, which would leave join() hanging.
            std::lock_guard<std::mutex> stop(m_stopLock);
            m_stop = true;
        }
        m_stopped.notify_all();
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

// The thread has nothing to do but wait to be stopped; it waits without waking.
void OxuVeskMP4Src::RunData1()
{
    std::unique_lock<std::mutex> stop(m_stopLock);
    m_stopped.wait(stop, [this] { return m_stop; });
}

void OxuVeskMP4Src::OnTranscFrame(__VideoFrame& frame)
{
    m_queue.PostFrame(frame);
}
