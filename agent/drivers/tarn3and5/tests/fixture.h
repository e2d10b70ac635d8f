// The driver tests' fixture: a recording fake transport and a Tarn3-family core image.
#pragma once

#include <gtest/gtest.h>

#include "agent/drivers/macro_numbers.h"
#include "agent/drivers/tarn3and5/driver_services.h"
#include "agent/drivers/tarn3and5/tarn35_genop.h"
#include "agent/drivers/tarn3and5/tarn35_state.h"
#include "agent/drivers/tarn3and5/tarn3family.h"
#include "agent/drivers/tarn3and5/tests/driver_fake.h"
#include "agent/drivers/tarn3and5/tests/test_services.h"
#include "agent/tapclient/scselect.h"

namespace drvtest {

// The test Tarn3 core with a core command array that macro definitions accept (the shipped test
// profile puts chain selections and a 33-bit run-time DR write into lists that become macro
// steps, which no macro step can take).
inline coreprofiles::CoreProfile UsableTarn3() {
    coreprofiles::CoreProfile p = coreprofiles::TestTarn3Profile();
    using coreprofiles::TapCommand;
    // Select the Stopgate chain (2) and the data-bus chain (1): SCAN_N, the chain number, INTEST.
    p.coreMap->lists[0] = {TapCommand::IrScan(2, false), TapCommand::DrWrite(4, {2}), TapCommand::IrScan(12, false)};
    p.coreMap->lists[1] = {TapCommand::IrScan(2, false), TapCommand::DrWrite(4, {1}), TapCommand::IrScan(12, false)};
    p.coreMap->lists[4] = {TapCommand::DrWrite(38, {0x00000000, 0x21})};
    p.coreMap->lists[6] = {TapCommand::IrScan(4, false), TapCommand::Clock(1)};
    p.coreMap->lists[9] = {TapCommand::DrWrite(38, {0x2, 0x20})};
    return p;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTestAgentServices(nullptr);
        TestServices().tapop = &client;
        img = LoadProfileImage(profile);
        ASSERT_TRUE(img.image);
    }

    // Opens the core: the comms-control read gives Debugcell version `dcVersion`, the IDCODE
    // read the given word.
    int Open(uint32_t dcVersion = 5, uint32_t idcode = 0x3A5E0F1F) {
        fake.tdoQueue = {ScanData40{dcVersion << 28, 0}, ScanData40{idcode, 0}};
        SCRMan* scr = nullptr;
        WPBP_State* wpbp = nullptr;
        return StatusCode(Tarn3and5_DADGenOp.Initialise(0, nullptr, &img.desc, '7', &scr, 0, 0, &h, &wpbp, nullptr, 0,
                                                        &TestServices()));
    }
    void TearDown() override {
        if (h.state) Tarn3and5_DADGenOp.Finalise(h);
        TestServices().tapop = nullptr;
    }

    DADDriverState* S() { return reinterpret_cast<DADDriverState*>(h.state); }
    Tarn3FamilyContext* F() { return static_cast<Tarn3FamilyContext*>(S()->common.familyContext); }
    // Puts the family into debug state without scanning anything.
    void Stopped() { F()->inDebugState = 1; }

    coreprofiles::CoreProfile profile = UsableTarn3();
    pp::tapclient::TAPOpClient client;
    DriverFake fake{client};
    TestImage img;
    DADDriverHandle h{nullptr};
};

}  // namespace drvtest
