#include "agent/tapop_driver_source.h"

#include "agent/config/winrdi_product.h"
#include "agent/tapclient/tapop_client.h"

namespace {

const char* ConfiguredServerName() {
    const char* name = nullptr;
    GetServerName(&name);
    return name;
}

int Initialise() { return TAPOp_RPC_Initialise(ConfiguredServerName()); }

// The driver source hands the configuration pages the TAPOp result as its plain number.
int32_t DriverDetails(uint8_t* records, int* count, uint32_t* version) {
    return pp::tapop::Code(TAPOp_GetDriverDetailsAt(ConfiguredServerName(), records, count, version));
}

int32_t DriverDetailsFrom(const char* server, uint8_t* records, int* count, uint32_t* version) {
    return pp::tapop::Code(TAPOp_GetDriverDetailsFrom(server, records, count, version));
}

int32_t DriverDetailsAt(const char* server, uint8_t* records, int* count, uint32_t* version) {
    return pp::tapop::Code(TAPOp_GetDriverDetailsAt(server, records, count, version));
}

}  // namespace

void TAPOp_RegisterDriverSource() {
    static const ServerDriverSource source{&Initialise, &TAPOp_RPC_Finalise, &DriverDetails, &DriverDetailsFrom,
                                           &DriverDetailsAt};
    WinRDISpecifics_SetDriverSource(&source);
}
