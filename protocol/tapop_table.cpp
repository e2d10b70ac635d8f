// The procedure table, the record codecs and the error texts of the TAPOp protocol.
#include <cstring>
#include <type_traits>

#include "protocol/image_codec.h"
#include "protocol/record_fields.h"
#include "protocol/tapop_defs.h"
#include "protocol/tapop_records.h"

namespace pp::tapop {
namespace {

// Gives a typed filter the untyped signature that a codec stores. F is a template argument, so
// each record gets its own function that calls its filter directly. Nothing checks the type behind
// rec: it must point at a T.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t Erased(XDR* xdrs, void* rec) {
    return F(xdrs, static_cast<T*>(rec));
}

// True for a record that travels as packed words. RecordFilter in tapop_xdr.cpp tests the same
// value, so a record is packed on both transports or on neither.
template <class T>
constexpr bool kPacked = fields::PackedWords<T>::value != 0;

// The branch is chosen at compile time, so the codec holds a plain function pointer and no test is
// left for each message.
template <class T>
constexpr auto ShmWriter() {
    if constexpr (kPacked<T>)
        return &image::WritePacked<T>;
    else
        return &image::WritePlain<T>;
}
// Has to test the same condition as ShmWriter, otherwise one side would look for the fields where
// the other did not put them.
template <class T>
constexpr auto ShmReader() {
    if constexpr (kPacked<T>)
        return &image::ReadPacked<T>;
    else
        return &image::ReadPlain<T>;
}

// Bare values: a connection id, an int, a TAPOp_Error.
bool WriteId(uint8_t* b, size_t n, const void* v) {
    // The byte goes to offset 4, so the block needs at least 5 bytes; a smaller one is left
    // unwritten.
    if (n < kShmRecordOffset + 1) return false;
    b[kShmRecordOffset] = *static_cast<const uint8_t*>(v);
    return true;
}
bool ReadId(const uint8_t* b, size_t n, void* v) {
    // On failure v keeps its old value, so a caller has to look at the result first.
    if (n < kShmRecordOffset + 1) return false;
    *static_cast<uint8_t*>(v) = b[kShmRecordOffset];
    return true;
}
// Serves both the Int and the Error codec, so v must point at a 32-bit value in either case.
bool WriteWord(uint8_t* b, size_t n, const void* v) {
    if (n < kShmRecordOffset + 4) return false;
    // The cast keeps the bit pattern: -1 is stored as four bytes of 0xFF, and ReadWord turns them
    // back into -1.
    StoreLE32(b + kShmRecordOffset, uint32_t(*static_cast<const int32_t*>(v)));
    return true;
}
bool ReadWord(const uint8_t* b, size_t n, void* v) {
    if (n < kShmRecordOffset + 4) return false;
    *static_cast<int32_t*>(v) = int32_t(LoadLE32(b + kShmRecordOffset));
    return true;
}
// XDR carries even a single byte as a four-byte unit, while the shared-memory image of an id is
// one byte.
bool_t XdrId(XDR* x, void* v) { return xdr_u_char(x, static_cast<u_char*>(v)); }
bool_t XdrInt(XDR* x, void* v) { return xdr_int(x, static_cast<int*>(v)); }
bool_t XdrErr(XDR* x, void* v) { return xdr_TAPOp_Error(x, static_cast<TAPOp_Error*>(v)); }

}  // namespace

namespace codec {
// The initializers are positional and must follow RecordCodec's member order. The filter goes in
// twice: erased, for the calls in XdrEncode, XdrDecode and FreeRecord, and as an xdrproc_t,
// because xdr_sizeof takes that type.
#define PP_TAPOP_DEFINE_CODEC(name, type)                              \
    const RecordCodec name = {#name,                                   \
                              sizeof(::type),                          \
                              fields::ImageSize<::type>::value,        \
                              &Erased<::type, xdr_##name>,             \
                              reinterpret_cast<xdrproc_t>(xdr_##name), \
                              ShmWriter<::type>(),                     \
                              ShmReader<::type>()};
// tapop_xdr.cpp expands the same two lists into the filters named here, so a record added to a
// list gets its codec and its filter together.
PP_TAPOP_RECORDS(PP_TAPOP_DEFINE_CODEC)
PP_TAPOP_ALIASES(PP_TAPOP_DEFINE_CODEC)
#undef PP_TAPOP_DEFINE_CODEC
const RecordCodec ConnectionId = {"connectId", sizeof(uint8_t), 1, &XdrId, reinterpret_cast<xdrproc_t>(xdr_u_char),
                                  &WriteId,    &ReadId};
const RecordCodec Int = {"int",      sizeof(int32_t), 4, &XdrInt, reinterpret_cast<xdrproc_t>(xdr_int),
                         &WriteWord, &ReadWord};
// The image is the same single word as Int's, but the XDR side goes through xdr_TAPOp_Error, which
// converts with Code and FromCode.
const RecordCodec Error = {
    "TAPOp_Error", sizeof(TAPOp_Error), 4, &XdrErr, reinterpret_cast<xdrproc_t>(xdr_TAPOp_Error), &WriteWord,
    &ReadWord};
}  // namespace codec

// The size in memory, not on the wire, for a caller that keeps one buffer for any record. Starting
// from an int32_t covers the bare values. Elements of counted arrays lie in their own allocations
// and are not included. Aliases need no pass of their own, since an alias filter forwards to the
// filter named after its type.
size_t MaxRecordSize() {
    size_t m = sizeof(int32_t);
#define PP_TAPOP_MAX(name, type) \
    if (sizeof(type) > m) m = sizeof(type);
    PP_TAPOP_RECORDS(PP_TAPOP_MAX)
#undef PP_TAPOP_MAX
    return m;
}

namespace {

// Words of a result record's shared-memory image (a bare TAPOp_Error is one).
template <class T>
constexpr uint32_t ReplyWords() {
    // A TAPOp_Error is a bare value without an image size of its own, hence the separate branch.
    // For records the bytes are rounded up to whole words: 5 bytes give (5 + 3) / 4 = 2.
    if constexpr (std::is_same_v<T, TAPOp_Error>)
        return 1;
    else
        return (fields::ImageSize<T>::value + 3) / 4;
}

// The two comparisons of kUse leave a third case, both false, for a procedure that is neither a
// macro step nor expressly refused as one. The kBulkReply flag is stored inverted: the member is
// true when the flag is absent.
#define PP_TAPOP_INFO(n, ...)              \
    {n,                                    \
     Proc<n>::kName,                       \
     Proc<n>::kIn,                         \
     Proc<n>::kOut,                        \
     Proc<n>::kUse == MacroUse::Step,      \
     Proc<n>::kUse == MacroUse::Refused,   \
     Proc<n>::kGate,                       \
     (Proc<n>::kFlags & kDeprecated) != 0, \
     (Proc<n>::kFlags & kBulkReply) == 0,  \
     ReplyWords<Proc<n>::Out>()},
// The rows stand in the order of the list. FindProcedure goes through an index, so it does not
// depend on that order.
const ProcedureInfo kTable[] = {PP_TAPOP_PROCEDURES(PP_TAPOP_INFO)};
#undef PP_TAPOP_INFO

// The texts are string literals, so ErrorText can hand out the pointer with nothing for the caller
// to release.
struct ErrorEntry {
    TAPOp_Error code;
    const char* text;
};

// Searched from the top, so the first entry with a given code wins. The texts of kErrNotConfigured
// and kErrTargetPowerOff contain a %s that ErrorText leaves in place; whoever shows them has to
// fill it in.
const ErrorEntry kErrors[] = {
    {kErrOutOfStore, "Error: Out of Store on Server"},
    {kErrBusy, "TAPOp_Error: Could not select TAPOp connection"},
    {kErrBadTAPPosition, "TAPOp_Error: Specified TAP is not present"},
    {kErrNoChain, "Server was not initialized.\nMost likely cause is an unconfigured server."},
    {kErrNoFreeConnection, "Error: Connection limit exceeded"},
    {kErrConnectionOpen, "Warning: TAPOp Clients are still connected"},
    {kErrClosedConnection, "Error: Attempt to access a closed connection"},
    {kErrChainState, "TAPOp_Error: TAP controller was in the wrong state"},
    {kErrBadParameter, "TAPOp_Error: Bad Parameter"},
    {kErrChainSelected, "TAPOp_Error: Connection is still connected - operation not performed"},
    {kErrIRLength, "TAPOp_Error: Instruction Register Scan Chain combined length is too long"},
    {kErrTooManyTAPs, "TAPOp_Error: Scan Chain Select Register combined length is too long"},
    {kErrInUse, "Error: Scan Chain was already claimed by another Debugger"},
    {kErrBadConfiguration, "TAPOp_Error: Bad Configuration data"},
    {kErrTooManyDrivers, "TAPOp_Error: Not enough space for driver information was provided"},
    {kErrUnknownDriver, "TAPOp_Error: Driver name was not recognised"},
    {kErrInterfaceOpen, "Error: Parallel port could not be opened"},
    {kErrIRLengthMismatch, "TAPOp_Error: Parameter passed in conflicts with Configuration Data"},
    {kErrCommsFailure, "Fatal Error: Communications failure between client and server - please restart debugger"},
    {kErrUndefinedMacro, "Error: An undefined TAPOp Macro was used"},
    {kErrTooManyMacros, "Error: Too many macros have been defined"},
    {kErrTooManySteps, "Error: Macro with too many lines defined"},
    {kErrBadFixedParameter, "Error: Bad Fixed Parameter number in DefineMacro"},
    {kErrResultSpace, "Error: Ran out of space for macro results"},
    {kErrPollFailed,
     "Fatal Error: The processor failed to re-enter debug state\nafter a system speed access.\nPlease check your "
     "hardware and reconnect to server."},
    {kErrUserBitNotOwned, "The current user output bit settings in the server prevent access\nfrom the debugger."},
    {kErrNoLogging, "Error: The server cannot currently perform logging"},
    {kErrUnknownUnit, "Error: The server is not compatible with the attached interface unit"},
    {kErrShiftReentered, "Error: TAPOp_AnySequence function attempted to use banned TMS sequence"},
    {kErrSequenceIRLength, "Error: TAPOp_AnySequence function implied incorrect IR length"},
    {kErrUnknownProcedureName, "Error: Unknown TAPOp_ procedure name in TAPOp_DefineMacro call"},
    {kErrNotMacroProcedure, "Error: Specified TAPOp_ procedure is not supported for use in TAPOp macros"},
    {kErrIncompleteParameters, "Error: Unable to build a complete parameter list for RunMacro"},
    {kErrNotConfigured, "Error: %s is not compatible with the target system"},
    {kErrServerTooOld, "Error: Server is too old to support this TAPOp call"},
    {kErrWaitTooLong, "Error: TAPOp_Wait called with too long a delay (max 1 second)"},
    {FromInterfaceError(1), "Error: Parallel port could not be opened"},
    {kErrTargetPowerOff,
     "The server could not connect to the %s H/W.\nPlease check that it is powered up and connected correctly."},
    {FromInterfaceError(4), "Error: Parallel port could not be closed"},
    {FromInterfaceError(5), "PPB_Err: Bad Parameter"},
    {FromInterfaceError(6), "PPB_Err: ppbop layer not initialized"},
    {FromInterfaceError(7), "PPB_Err: Illegal register number"},
    {FromInterfaceError(8), "PPB_Err: Illegal access type"},
    {FromInterfaceError(9), "PPB_Err: Illegal Scan value"},
    {FromInterfaceError(10), "PPB_Err: Illegal TAP Controller State to start in"},
    {FromInterfaceError(11), "PPB_Err: Operation not supported"},
    {FromInterfaceError(12), "Incorrect Instruction Register Length - Check target configuration"},
    {FromInterfaceError(13), "Incorrect Data Register length - Check target configuration"},
    {FromInterfaceError(14), "PPB_Err: Sample-Preload Instruction used"},
    {FromInterfaceError(15), "PPB_Err: Specified non existent scan chain"},
    {FromInterfaceError(16), "PPB_Err: endState error"},
    {FromInterfaceError(17), "PPB_Err: nclks error"},
    {FromInterfaceError(18), "PPB_Err: Illegal Instruction Register"},
    {FromInterfaceError(19), "PPB_Err: Access outside Target Model's Memory spotted"},
    {kErrInterfaceTimeout, "Hardware interface timeout.\nPlease reconnect to server."},
    {FromInterfaceError(21),
     "This version of the server requires parallel port driver V1.8 or greater.\nPlease reinstall the server "
     "software."},
};

}  // namespace

const ProcedureInfo* Procedures(size_t* count) {
    // The count pointer may be null when only the table is wanted. The division gives the number
    // of rows only because kTable is still an array here, not a pointer.
    if (count) *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

// Every request looks its procedure up: by number through an index made once from the table.
const ProcedureInfo* FindProcedure(uint32_t number) {
    // Built during the first call; the language makes other threads that arrive meanwhile wait
    // until it is complete.
    static const auto index = IndexByNumber(kTable);
    // The bound is tested before the index is touched, so a number above kProcLast gives null
    // instead of a read past the end.
    return number <= kProcLast ? index[number] : nullptr;
}

// Whole names are compared and letter case counts: "tarntap_accessdr_w" does not find
// TarnTAP_AccessDR_W. A null or unknown name gives null.
const ProcedureInfo* FindProcedureByName(const char* name) {
    if (!name) return nullptr;
    for (const auto& p : kTable)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

// Null means that the code has no entry, so a caller needs its own wording for that case.
const char* ErrorText(TAPOp_Error code) {
    for (const auto& e : kErrors)
        if (e.code == code) return e.text;
    return nullptr;
}

}  // namespace pp::tapop
