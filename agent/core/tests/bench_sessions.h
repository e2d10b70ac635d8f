// Whole debugger sessions timed for the benchmarks: rdihost with the agent against a server
// process, the best of three, since a shared host only ever adds time.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/board_server.h"

namespace benchsessions {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

struct TimedSession {
    double seconds = 0;
    bool ok = false;  // the session did what the benchmark asked (its own check)
    std::string output;
};

// One rdihost session against `server`, timed; `ok` says whether it did what the benchmark asked.
inline TimedSession TimeSession(const testsupport::BoardServer& server, const testsupport::RdiHostSession& session,
                                const std::string& commands,
                                const std::function<bool(const testsupport::HostRun&)>& ok) {
    TimedSession s;
    const auto start = Clock::now();
    const testsupport::HostRun run = testsupport::RunRdiHost(server, session, commands);
    s.seconds = SecondsSince(start);
    s.ok = ok(run);
    s.output = run.out + run.err;
    return s;
}

// The fixed-cost session and the full one, run in turn three times; each keeps its best time.
// When a first run fails there is no repeat, and its output says why.
inline void BestOfThree(const std::function<TimedSession()>& fixed, const std::function<TimedSession()>& full,
                        TimedSession* fixedBest, TimedSession* fullBest) {
    *fixedBest = fixed();
    *fullBest = full();
    for (int i = 0; i < 2 && fixedBest->ok && fullBest->ok; ++i) {
        const TimedSession f = fixed();
        const TimedSession r = full();
        if (f.ok) fixedBest->seconds = std::min(fixedBest->seconds, f.seconds);
        if (r.ok) fullBest->seconds = std::min(fullBest->seconds, r.seconds);
    }
}

}  // namespace benchsessions
