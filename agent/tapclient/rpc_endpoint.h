// Creation of ONC RPC client handles to the TAPOp program.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

namespace pp::tapclient {

// A TCP client handle for program 0x33333333 version 5 on `server`, or null. A positive
// connectTimeoutSeconds bounds the connection set-up. With a fixed port (TAPOp_RPC_SetFixedPort,
// or POLYPROBE_TAPOP_PORT) the handle connects straight to that port, otherwise the port
// mapper is asked.
CLIENT* CreateRpcClient(const char* server, int connectTimeoutSeconds);
uint16_t FixedPort();
void SetFixedPort(uint16_t port);

}  // namespace pp::tapclient
