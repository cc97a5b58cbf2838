// Closing a view while its index build runs, under ThreadSanitizer: the
// index builds' hand-over (gui/views/dnaindex.h) delivering into the
// toolkit's event queue of a handler that the main thread destroys while
// the workers run, and newer builds cancelling older ones. Built and run by
// tests/threads/run-dna-handover (not part of the test suite: it needs its
// own -fsanitize=thread build).
#include "gui/views/dnaindex.h"

#include <wx/app.h>
#include <wx/event.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_built{0}, g_received{0};

// A build that takes a while and checks its cancel flag as the real walk
// does.
std::unique_ptr<DnaIndex> SlowBuild(const std::atomic<bool>& cancel)
{
    auto index = std::make_unique<DnaIndex>();
    for (int i = 0; i < 20000; ++i) {
        if ((i & 255) == 0 && cancel.load())
            return nullptr;
        ++index->count;
    }
    g_built.fetch_add(1);
    return index;
}

class Owner : public wxEvtHandler
{
public:
    Owner()
        : builds(this, [this](DnaIndexBuilds::Result index) {
              installed = std::move(index);
              g_received.fetch_add(1);
          })
    {
    }
    DnaIndexBuilds builds;
    DnaIndexBuilds::Result installed;
};

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init(argc, argv);
    if (!init.IsOk())
        return 2;
    std::vector<std::thread> threads;
    auto start = [&](std::function<void()> work) { threads.emplace_back(std::move(work)); };
    std::string error;
    int installed = 0;
    for (int round = 0; round < 50; ++round) {
        auto owner = std::make_unique<Owner>();
        // Three builds one after the other: the first two are cancelled.
        for (int i = 0; i < 3; ++i)
            owner->builds.Begin(SlowBuild, start, error);
        if (round % 2) {
            // The view goes while its newest build still runs.
            owner.reset();
        } else {
            while (owner->builds.GetRunning() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            wxTheApp ? wxTheApp->ProcessPendingEvents() : owner->ProcessPendingEvents();
            installed += owner->installed ? 1 : 0;
            owner.reset();
        }
    }
    for (std::thread& t : threads)
        t.join();
    std::printf("builds finished %d, results received %d, installed %d of 25\n", g_built.load(),
                g_received.load(), installed);
    return installed == 25 ? 0 : 1;
}
