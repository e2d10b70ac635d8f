// TAPOp protocol: the operation set shared by PolyprobeServer and the debug agent.
//
// API overview (everything the server engine and the agent's TAPOp client need):
//
//  protocol/tapop.h (this header)
//    - RPC binding constants (program 0x33333333, version 5), protocol version 37 and the
//      version gates (19, 34, 37), connection-id range, private-flag and interface-flag bits.
//    - `TAPOp_Error` and the error table: pp::tapop::ErrorText(code) gives the agent's text
//      for server codes 1-39, interface codes e + 64 and the client's own 19 and 38
//      (nullptr for unlisted codes; texts 37 and 66 contain one "%s" for the product name).
//    - The procedure table: pp::tapop::FindProcedure(number) / FindProcedureByName(name)
//      -> ProcedureInfo {number, name, argument and result codecs, macro-step eligibility,
//      refusal as a macro step, version gate, deprecation, busy rule, shared-memory reply
//      size}. Procedures 1-34 and 36-42; 0 is the null procedure, 35 is reserved. Every
//      procedure is one row of PP_TAPOP_PROCEDURES (protocol/tapop_procedures.h), from which
//      the numbers, this table, the macro step table, the server's dispatch rows and the
//      client's stubs are made; pp::tapop::Proc<N> is row N as types and constants.
//
//  protocol/tapop_records.h
//    - Every In/Out record as a plain struct named as on the wire (`TAPOp_OpenConnectionIn`
//      ...), `DrvDetails`, the packed Tarn-TAP forms, `ScanData40`, and one XDR filter per
//      record (`xdr_TAPOp_OpenConnectionIn` ...), usable with clnt_call / svc_getargs.
//      Counted arrays are CountedArray<T> {len, val}: on encode val points at the caller's
//      data; on decode the filter allocates (bounded by the array's maximum, a count above
//      it fails) and the caller releases with pp::tapop::FreeRecord / xdr_free.
//    - pp::tapop::XdrEncode / XdrDecode: a record to and from a byte buffer (xdrmem).
//    - Packing of the Tarn-TAP records and of `DrvDetails` byte images.
//
//  protocol/tapop_shm.h
//    - The `SharedMemoryBlock` layout (0x40000 bytes, operation byte at 0, record image at
//      4, bulk data at 256) and pp::tapop::ShmWrite / ShmRead of every record's byte image,
//      field by field, little-endian; the probe reply (0x55, 0xAA, 37).
//
//  protocol/macro.h
//    - `MacroStepDescriptor` parsing and formatting ("TarnTAP_AccessDR_W:12345678"), the
//      per-procedure parameter table with byte widths, reading and writing parameter
//      blocks, run/result block word packing, and a driver connection's `Values` / `ValPtr` /
//      `Results` buffers. BytesToWords / WordsToBytes build the words from the byte stream
//      with explicit shifts, so a big-endian host needs no byte reversal around a call.
//
//  The connected server's version (`ServerVersion()`) belongs to the agent's TAPOp client,
//  which compares it with ProcedureInfo::minVersion before sending anything.
#pragma once

#include "protocol/macro.h"
#include "protocol/tapop_defs.h"
#include "protocol/tapop_records.h"
#include "protocol/tapop_shm.h"
