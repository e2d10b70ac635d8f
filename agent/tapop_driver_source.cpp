/*
 * Adapts the TAPOp client's functions to a table of plain function pointers, where the client
 * travels as a void* that must really point to a TAPOpClient.
 */
#include "agent/tapop_driver_source.h"

#include "agent/config/winrdi_product.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"

using pp::tapclient::TAPOpClient;

namespace {

// The driver-list code hands back the client the edge gave it with the source.
TAPOpClient& ClientOf(void* client) { return *static_cast<TAPOpClient*>(client); }

// Reduces the client's readiness to three answers; anything other than connected or in use
// elsewhere counts as no server.
int Connect(void* client, const char* server) {
    switch (TAPOp_RPC_Connect(ClientOf(client), server)) {
        case ClientReadiness::kConnected:
            return kSourceConnected;
        case ClientReadiness::kInUseElsewhere:
            return kSourceInUseElsewhere;
        default:
            return kSourceNoServer;
    }
}
void Finalise(void* client) { TAPOp_RPC_Finalise(ClientOf(client)); }
TAPOp_Error DetailsAt(void* client, const char* server, uint8_t* records, int* count, uint32_t* version) {
    return TAPOp_GetDriverDetailsAt(ClientOf(client), server, records, count, version);
}
TAPOp_Error DetailsFrom(void* client, const char* server, uint8_t* records, int* count, uint32_t* version) {
    return TAPOp_GetDriverDetailsFrom(ClientOf(client), server, records, count, version);
}

// Filled by position, so the order must match the members of ServerDriverSource.
const ServerDriverSource kSource{&Connect, &Finalise, &DetailsAt, &DetailsFrom};

}  // namespace

// The table has static storage, so the reference stays valid after the call.
const ServerDriverSource& TAPOp_DriverSource() { return kSource; }
