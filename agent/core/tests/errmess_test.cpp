// Error texts of the agent and the status mapping at the RDI boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/core/base/agent_state.h"
#include "agent/core/edge/edge_agent.h"

namespace {

// Checks the two steps that turn a failure into words: a driver status is mapped to an RDI error
// number, and that number is looked up as text in the caller's buffer. The text tests pin the
// return value as well as the string, since it differs by kind of text and 0 means no text. The
// last test chains both steps.
const char kText280[] = "Error: This is not an Tarn core and cannot be debugged";
const char kText261[] = "Failed to connect to the server application - check location of server";
const char kText264[] =
    "Before you can use the debugger, you must select\na processor using the configuration dialog.\nClick on "
    "configure to display the dialog.";

// The count includes the terminator: "Data Abort" for 301 has 10 characters and must return 11.
TEST(ErrMess, FixedTextsReturnTheirLengthPlusOne) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {{280, kText280},
                 {261, kText261},
                 {264, kText264},
                 {357, "Error: Connection limit exceeded"},
                 {436, "Hardware interface timeout.\nPlease reconnect to server."},
                 {301, "Data Abort"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        char buffer[200];
        int n = DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, c.number);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)) + 1);
    }
}

// These texts return their length without the terminator, one less than a fixed text of the same
// wording.
TEST(ErrMess, FormattedTextsCarryTheProductNameAndReturnTheirLength) {
    char buffer[200];
    int n = DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, 389);
    EXPECT_STREQ(buffer, "Error: Polyprobe is not compatible with the target system");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
    n = DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, 265);
    EXPECT_STREQ(buffer, "Fatal Error: Polyprobe DLL has run out of Macro Argument space");
    // Without the coprocessor read the data abort text is the plain one.
    n = DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, 300);
    EXPECT_STREQ(buffer, "Data Abort");
    // 10 here against 11 for the same words under 301, so a caller can't treat the two counts
    // alike.
    EXPECT_EQ(n, 10);
}

TEST(ErrMess, NumbersWithoutTextLeaveTheBufferAlone) {
    // Several of these border the mapped ranges: 392 and 438 come right after 391 and 437, the
    // highest numbers the mapping test expects for its two error groups.
    for (int number : {0, 5, 166, 255, 256, 323, 352, 392, 416, 419, 438, 4094, 4095, 5000, -1}) {
        char buffer[16] = "untouched";
        EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, number), 0) << number;
        EXPECT_STREQ(buffer, "untouched") << number;
    }
}

TEST(ErrMess, SmallBuffersAreCutAndTerminated) {
    char buffer[32];
    // Refilled before the calls so that a terminator found afterwards was written by that call.
    std::memset(buffer, 'x', sizeof buffer);
    // A cut text returns what was stored, not the full length: 9 characters and the terminator
    // make 10.
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, 10, 280), 10);
    EXPECT_STREQ(buffer, "Error: Th");
    EXPECT_EQ(buffer[10], 'x');  // nothing written past the given length
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, 1, 280), 1);
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, 'x', sizeof buffer);
    // The formatted kind keeps its own count when cut: 7 characters stored, terminator left out.
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, 8, 389), 7);
    EXPECT_STREQ(buffer, "Error: ");
    // A zero-length or missing buffer is never written.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, 0, 280), 0);
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, buffer, -5, 389), 0);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(DAD_RDI_errmessproc(nullptr, nullptr, 100, 280), 0);
}

// In the plain statuses listed, those from 3 up map to 256 plus the status, as 24 to 280, while 1
// and 2 have numbers of their own.
TEST(StatusMapping, InternalStatusesBecomeRdiErrors) {
    struct Case {
        int status;
        int rdi;
    } cases[] = {
        {0, 0},
        {1, 154},
        {2, 147},
        {3, 259},
        {4, 260},
        {24, 280},
        {66, 322},
        {StatusCodeFromTapOp(pp::tapop::kErrNoFreeConnection), 357},   // TAPOp error 5 as a family driver stores it
        {StatusCodeFromTapOp(pp::tapop::kErrWaitTooLong), 391},        // the last TAPOp error
        {StatusCodeFromTapOp(pp::tapop::FromInterfaceError(1)), 417},  // interface error 1
        {StatusCodeFromTapOp(pp::tapop::FromInterfaceError(21)), 437},
    };
    for (const Case& c : cases) EXPECT_EQ(RdiErrorFromDriverStatus(c.status), c.rdi) << c.status;
    EXPECT_EQ(rdi_errors[0], 0);
    // Every mapped TAPOp error has a text.
    for (int32_t n = pp::tapop::Code(pp::tapop::kErrOutOfStore); n <= pp::tapop::Code(pp::tapop::kErrWaitTooLong);
         ++n) {
        const TAPOp_Error e = pp::tapop::FromCode(n);
        char buffer[256];
        // Only a result above 0 proves a text exists, so a gap in either the mapping or the texts
        // fails here.
        EXPECT_GT(DAD_RDI_errmessproc(nullptr, buffer, sizeof buffer, RdiErrorFromDriverStatus(StatusCodeFromTapOp(e))),
                  0)
            << n;
    }
}

}  // namespace
