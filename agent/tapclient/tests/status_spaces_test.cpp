// The named conversions between the numbering spaces a failure passes through on its way to the
// debugger: TAPOp result (the wire) -> driver status -> the agent's RDI error, and back from an
// agent-level RDI error to the status behind it. The expected numbers are the ones peers see.
#include <gtest/gtest.h>

#include "agent/tapclient/dad_status.h"

namespace {

using namespace pp::tapop;

TEST(StatusSpaces, TapOpResultsReachTheDebuggerAtFixedNumbers) {
    struct Case {
        const char* what;
        TAPOp_Error tapop;
        int status;
        int rdi;
    } cases[] = {
        {"success", kOk, 0, 0},
        {"first TAPOp error", kErrOutOfStore, 97, 353},
        {"busy", kErrBusy, 98, 354},
        {"failed test step (the drivers' bounded waits)", kErrPollFailed, 121, 377},
        {"last TAPOp error", kErrWaitTooLong, 135, 391},
        {"interface error 0", kInterfaceErrorBase, 160, 416},
        {"interface error 2 (no unit answers)", kErrTargetPowerOff, 162, 418},
        {"interface time-out (interface error 20)", kErrInterfaceTimeout, 180, 436},
        {"interface error 21", FromInterfaceError(21), 181, 437},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StatusCode(DriverStatusFromTapOp(c.tapop)), c.status);
        EXPECT_EQ(StatusCodeFromTapOp(c.tapop), c.status);
        EXPECT_EQ(RdiErrorFromDriverStatus(c.status), c.rdi);
        // An agent-level RDI error gives back the status a driver passes on.
        EXPECT_EQ(DriverStatusFromRdiError(c.rdi), c.status);
    }
    // The two TAPOp errors the drivers also make themselves are the catalogue's names for them.
    EXPECT_EQ(DriverStatusFromTapOp(kErrPollFailed), DriverStatus::kWaitTimedOut);
    EXPECT_EQ(DriverStatusFromTapOp(kErrInterfaceTimeout), DriverStatus::kInterfaceTimeout);
}

TEST(StatusSpaces, TheDriversOwnStatusesAndEntryCodesBecomeRdiErrors) {
    struct Case {
        const char* what;
        int status;
        int rdi;
    } cases[] = {
        {"ok", StatusCode(DriverStatus::kOk), 0},
        {"out of memory: the RDI's own error", StatusCode(DriverStatus::kOutOfMemory), RDIError_OutOfStore},
        {"entered on request: the RDI's own error", entrycode::kEnteredOnRequest, RDIError_UserInterrupt},
        {"not in debug state (entry code)", entrycode::kNotInDebugState, 259},
        {"first status of the agent's own", StatusCode(DriverStatus::kNoDebugEntry), 259},
        {"power off", StatusCode(DriverStatus::kPowerOff), 262},
        {"unsupported", StatusCode(DriverStatus::kUnsupported), 283},
        {"last status of the agent's own", StatusCode(DriverStatus::kIgnoreDeclined), 322},
        {"a negative answer passes through", -1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(RdiErrorFromDriverStatus(c.status), c.rdi) << c.what;
    EXPECT_EQ(RdiErrorFromDriverStatus(DriverStatus::kNotInitialised), 281);
}

TEST(StatusSpaces, RdiErrorsBelowTheAgentsOwnPassBackUnchanged) {
    for (int rdi : {0, RDIError_OutOfStore, RDIError_UserInterrupt, RDIError_UnknownInfoCode})
        EXPECT_EQ(DriverStatusFromRdiError(rdi), rdi);
    EXPECT_EQ(DriverStatusFromRdiError(RDIError_AgentBase), 0);
    EXPECT_EQ(DriverStatusFromRdiError(RDIError_AgentBase + StatusCode(DriverStatus::kResetHeld)),
              StatusCode(DriverStatus::kResetHeld));
}

}  // namespace
