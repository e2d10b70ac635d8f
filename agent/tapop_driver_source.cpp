#include "agent/tapop_driver_source.h"

#include "agent/config/winrdi_product.h"
#include "agent/tapclient/tapop_client.h"

namespace {

const ServerDriverSource kSource{&TAPOp_RPC_Initialise, &TAPOp_RPC_Finalise, &TAPOp_GetDriverDetailsAt,
                                 &TAPOp_GetDriverDetailsFrom};

}  // namespace

const ServerDriverSource& TAPOp_DriverSource() { return kSource; }
