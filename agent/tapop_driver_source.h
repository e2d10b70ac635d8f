// The configuration's driver list reaches the server through the agent's TAPOp client: this
// glue plugs the client into the driver-list code.
#pragma once

struct ServerDriverSource;

// TAPOp_RPC_Initialise, TAPOp_RPC_Finalise and the two driver-details requests, as the
// driver-list code asks for them, on the client handed to each call (a
// pp::tapclient::TAPOpClient*); the library's edge hands it to the library state at attach with
// the state's client.
const ServerDriverSource& TAPOp_DriverSource();
