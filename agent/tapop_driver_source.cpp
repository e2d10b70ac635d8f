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

TAPOp_Error DriverDetails(uint8_t* records, int* count, uint32_t* version) {
    return TAPOp_GetDriverDetailsAt(ConfiguredServerName(), records, count, version);
}

TAPOp_Error DriverDetailsAt(const char* server, uint8_t* records, int* count, uint32_t* version) {
    return TAPOp_GetDriverDetailsAt(server, records, count, version);
}

}  // namespace

void TAPOp_RegisterDriverSource() {
    static const ServerDriverSource source{&Initialise, &TAPOp_RPC_Finalise, &DriverDetails,
                                           &TAPOp_GetDriverDetailsFrom, &DriverDetailsAt};
    WinRDISpecifics_SetDriverSource(&source);
}
