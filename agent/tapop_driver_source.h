// The configuration's driver list reaches the server through the agent's TAPOp client: this
// glue hands the client the configured server name and plugs it into the driver-list code.
#pragma once

// Plugs TAPOp_RPC_Initialise, TAPOp_RPC_Finalise and the two driver-details requests into the
// configuration's driver-list code; the first two are given the configured server name.
void TAPOp_RegisterDriverSource();
