// The server's driver list as an in-process run stands in for it: one Tarn316 driver on TAP 0
// (the agent asks the server for it on open; with the engine in the same process there is no
// server to ask).
#pragma once

#include <cstdio>
#include <cstring>

#include "agent/config/winrdi_product.h"
#include "agent/tapclient/tapop_client.h"
#include "agent/tapclient/tapop_client_object.h"

namespace agenttest {

inline int SourceInitialise(void* client, const char*) {
    static_cast<pp::tapclient::TAPOpClient*>(client)->SetServerVersionForTesting(37);
    return 0;
}
inline void SourceFinalise(void*) {}
inline TAPOp_Error SourceDetails(void*, const char*, uint8_t* records, int* count, uint32_t* version) {
    *version = 37;
    if (*count < 1) return pp::tapop::kErrTooManyDrivers;
    std::memset(records, 0, kDrvDetailsSize);
    records[0] = 0;   // TAP position
    records[1] = 16;  // driver-file version required
    std::snprintf(reinterpret_cast<char*>(records + kDrvDetailsNameOffset), kDrvDetailsNameLength, "Tarn316");
    *count = 1;
    return pp::tapop::kOk;
}
inline const ServerDriverSource kSource = {SourceInitialise, SourceFinalise, SourceDetails, nullptr};

}  // namespace agenttest
