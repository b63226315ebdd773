#include "app/port_mapper.h"

#include <condition_variable>
#include <mutex>

#include "app/command_ids.h"

// Shared by the PortMapper and its worker: a worker left running at exit still owns it safely.
struct PortMapper::Work {
    WindowHandle window;
    std::uint16_t port;
    std::uint32_t leaseSeconds;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool finished = false;
    Outcome outcome;

    bool IsStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
    void KeepRenewed(RouterHandle router, PortMappingGrant& grant);
};

namespace {

// Renewing at half the lease leaves the other half for a router that is slow to answer once.
std::chrono::seconds RenewalInterval(std::uint32_t leaseSeconds) {
    return std::chrono::seconds(leaseSeconds > 1 ? leaseSeconds / 2 : 1);
}

}  // namespace

PortMapper::PortMapper(WindowHandle window, std::uint16_t port, std::uint32_t leaseSeconds)
    : work(std::make_shared<Work>()) {
    work->window = window;
    work->port = port;
    work->leaseSeconds = leaseSeconds;
    thread = StartThread(&PortMapper::Run, new std::shared_ptr<Work>(work));
}

PortMapper::~PortMapper() {
    bool finished;
    {
        std::unique_lock<std::mutex> lock(work->mutex);
        work->stopping = true;
        work->changed.notify_all();
        finished = work->changed.wait_for(lock, kRemovalWait, [this] { return work->finished; });
    }
    if (finished)
        JoinThread(thread);
    else
        ReleaseThread(thread);
}

PortMapper::Outcome PortMapper::Result() {
    std::lock_guard<std::mutex> lock(work->mutex);
    return work->outcome;
}

void PortMapper::Run(void* argument) {
    auto* handed = static_cast<std::shared_ptr<Work>*>(argument);
    std::shared_ptr<Work> work = std::move(*handed);
    delete handed;

    RouterHandle router = FindRouter();
    PortMappingGrant grant;
    // A program that is already exiting asks for nothing: a mapping made now might outlive it.
    bool mapped =
        router != nullptr && !work->IsStopping() && MapPort(router, work->port, work->leaseSeconds, grant);
    {
        std::lock_guard<std::mutex> lock(work->mutex);
        work->outcome = {mapped, grant};
        // Once the PortMapper is going, the window may be gone before the command could arrive.
        if (!work->stopping)
            PostCommand(work->window, CMD_PORT_MAPPING_KNOWN);
    }
    if (mapped) {
        work->KeepRenewed(router, grant);
        UnmapPort(router, grant, work->port);
    }
    if (router != nullptr)
        ReleaseRouter(router);

    std::lock_guard<std::mutex> lock(work->mutex);
    work->finished = true;
    work->changed.notify_all();
}

// Returns when the PortMapper asks the worker to stop. A renewal the router refuses is tried again at the
// next interval; the grant of the last success is what gets removed.
void PortMapper::Work::KeepRenewed(RouterHandle router, PortMappingGrant& grant) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (grant.leaseSeconds == 0)
            changed.wait(lock, [this] { return stopping; });
        else
            changed.wait_for(lock, RenewalInterval(grant.leaseSeconds), [this] { return stopping; });
        if (stopping)
            return;
        lock.unlock();
        PortMappingGrant renewed;
        bool done = MapPort(router, port, leaseSeconds, renewed);
        lock.lock();
        if (done)
            grant = renewed;
    }
}
