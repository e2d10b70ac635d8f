// The driver list as the engine answers it: the records of a provider's table, and the provider
// asked on the calling thread whatever the window thread does, or with no window at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "server/engine/driver_list.h"
#include "server/engine/engine.h"
#include "server/engine/errors.h"
#include "tests/support/headless_window.h"

namespace {

using namespace engine;

// One answer of TAPOp_GetDriverDetails, kept as raw bytes so the tests can check the layout. A
// record is three single bytes, then the name field, then the options text. Name and Options read
// up to a terminating zero, so call them only for records the engine has filled: the 0xEE filler
// holds no zero.
struct Records {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    uint32_t version = 0;
    TAPOp_Error result = kOk;
    const uint8_t* At(uint32_t i) const { return bytes.data() + static_cast<size_t>(i) * kDrvDetailsBytes; }
    std::string Name(uint32_t i) const { return reinterpret_cast<const char*>(At(i) + 3); }
    std::string Options(uint32_t i) const { return reinterpret_cast<const char*>(At(i) + 3 + kDrvDetailsNameBytes); }
};

Records Ask(Engine& eng, uint32_t capacity) {
    Records r;
    // The extra byte is a guard just behind the last record the engine may write. It also keeps
    // the buffer non-empty when the capacity is 0, so back() stays valid.
    r.bytes.assign(static_cast<size_t>(capacity) * kDrvDetailsBytes + 1, 0xEE);
    // The count goes in as the room available and comes back as the number of records.
    r.count = capacity;
    r.result = TAPOp_GetDriverDetails(eng, r.bytes.data(), &r.count, &r.version);
    return r;
}

std::vector<DriverListEntry> Drivers(size_t n) {
    std::vector<DriverListEntry> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({static_cast<uint32_t>(i % 3), 2, "drv" + std::to_string(i), "", false});
    return out;
}

TEST(DriverList, RecordsCapacityAndTheEndOfTheTable) {
    struct Case {
        const char* what;
        bool configured;
        std::vector<DriverListEntry> drivers;
        uint32_t capacity;
        TAPOp_Error result;
        uint32_t count;
    };
    // The table reads drv0, drv1, an empty name, drv3. Two records are expected, so drv3 must not
    // be reported although it is a full entry.
    std::vector<DriverListEntry> withGap = Drivers(4);
    withGap[2].name.clear();
    // Two failures leave different counts: without a configuration the 10 passed in stays as it
    // was, while three drivers in room for two give an error together with the two records that
    // fit.
    const Case cases[] = {
        {"no configuration loaded", false, Drivers(3), 10, kErrNoChain, 10},
        {"three drivers, room for two", true, Drivers(3), 2, kErrTooManyDrivers, 2},
        {"three drivers, room for three", true, Drivers(3), 3, kOk, 3},
        {"no room at all", true, Drivers(1), 0, kErrTooManyDrivers, 0},
        {"an empty table", true, {}, 5, kOk, 0},
        {"64 drivers, room for 100", true, Drivers(64), 100, kOk, 64},
        {"70 drivers: the table holds 64", true, Drivers(70), 100, kOk, 64},
        {"the first empty name ends the table", true, withGap, 10, kOk, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDriverList provider;
        provider.Set(c.configured, c.drivers);
        Engine eng(&provider);
        const Records r = Ask(eng, c.capacity);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.version, kProtocolVersion);
        // Without a configuration the count is still 10 while the case has only three drivers, so
        // comparing names would index past the end of c.drivers.
        for (uint32_t i = 0; i < r.count && c.result != kErrNoChain; ++i) EXPECT_EQ(r.Name(i), c.drivers[i].name);
        EXPECT_EQ(r.bytes.back(), 0xEE) << "nothing written beyond the capacity";
    }
}

TEST(DriverList, RecordLayoutAndLongTextsCut) {
    TestDriverList provider;
    // The second entry exceeds both text fields: 300 and 400 characters must each come back as
    // 254.
    provider.Set(true, {{5, 3, "tarn5", "opt", false}, {1, 4, std::string(300, 'n'), std::string(400, 'o'), false}});
    Engine eng(&provider);
    const Records r = Ask(eng, 2);
    ASSERT_EQ(r.result, kOk);
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.At(0)[0], 5);
    EXPECT_EQ(r.At(0)[1], 3);
    EXPECT_EQ(r.At(0)[2], 0) << "no connection is open";
    EXPECT_EQ(r.Name(0), "tarn5");
    EXPECT_EQ(r.Options(0), "opt");
    EXPECT_EQ(r.Name(1), std::string(254, 'n'));
    EXPECT_EQ(r.Options(1), std::string(254, 'o'));
    EXPECT_TRUE(provider.LastOpen().empty());
}

TEST(DriverList, AnEngineWithoutAProviderOffersNoConfiguration) {
    Engine eng;
    const Records r = Ask(eng, 4);
    EXPECT_EQ(r.result, kErrNoChain);
    EXPECT_EQ(r.version, kProtocolVersion);
}

// The provider is asked on the calling thread: a window thread busy with a long job, or no window
// at all, changes nothing of the answer.
TEST(DriverList, AnsweredWhileTheWindowThreadIsBusyAndWithoutAWindow) {
    TestDriverList provider;
    provider.Set(true, Drivers(2));
    Engine eng(&provider);

    Records r = Ask(eng, 4);  // no window recorded for the engine's notices
    EXPECT_EQ(r.result, kOk);
    EXPECT_EQ(r.count, 2u);

    HeadlessWindow window(eng);
    window.Start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    // The job holds its own copy of the shared future and signals busy first, so the question
    // below is asked only once the window thread is really blocked.
    window.PostToOwner([&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    // If the answer needed the window thread, this call would hang, because release is set only
    // afterwards.
    r = Ask(eng, 4);
    release.set_value();
    window.Stop();
    EXPECT_EQ(r.result, kOk);
    // Checked after the release and the stop, so that an early return here cannot leave the window
    // thread waiting.
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.Name(1), "drv1");
}

}  // namespace
