// Error texts of the agent's RDI errors (256 to 4094).
#include <cstdio>
#include <cstring>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/core_caps.h"
#include "agent/core/edge/dll.h"
#include "agent/core/edge/edge_agent.h"
#include "agent/core/registers/registers.h"

namespace {

// Turns an agent error number into message text in the caller's buffer. DAD_RDI_errmessproc is the
// entry for the debugger: it first tries two texts that depend on the open agent (a comms channel
// held by the driver, a data abort with its fault registers) and otherwise passes the number on to
// DAD_ErrorText. That function works without an agent, from a fixed table whose rows pair a number
// with its text and tell whether the product name must be formatted in. Callers own the buffer,
// and a null or empty one is left untouched.
struct ErrText {
    int number;
    const char* text;
    bool withProductName;  // the text holds one %s for the product name
};

// Rows run in ascending order for the reader, but the lookup does not rely on it. A new row needs
// a number from 256 to 4094, because DAD_ErrorText turns others away before it looks here. Set the
// flag whenever the text holds %s: without it the text is copied as it stands and the user would
// see the %s.
const ErrText kTexts[] = {
    {257, "Error: Out of store", false},
    {258, "Error: User Interrupted execution", false},
    {259,
     "Unable to stop target processor.\nCheck the server configuration matches the target system, the target\nis "
     "powered up, not in reset and can operate at the TCK setting used.",
     false},
    {260, "DAD_Error: Cannot support more than one processor", false},
    {261, "Failed to connect to the server application - check location of server", false},
    {262, "Target Power is now switched off.\nPlease reconnect to server.", false},
    {263, "Target board is currently being reset.\nPlease reconnect to server.", false},
    {264,
     "Before you can use the debugger, you must select\na processor using the configuration dialog.\nClick on "
     "configure to display the dialog.",
     false},
    {265, "Fatal Error: %s DLL has run out of Macro Argument space", true},
    {266, "Error: Could not macroise a TAPCommand Sequence from driver config", false},
    {267, "Error: An invalid scan chain appears to have been selected", false},
    {268, "Error during semihosting operation detected by Target Run Time system", false},
    {269, "Error: Target processor stack overflow occurred", false},
    {270, "Error: Target processor performed a division by zero", false},
    {271, "Error: OS Specific request from target processor could not be processed", false},
    {272, "Error: Server has not been initialized", false},
    {273, "Error: Server returned too much driver information", false},
    {274, "Error: Server returned an unexpected error", false},
    {275, "Error: The previously connected device is no longer available", false},
    {276, "Error: The previously selected server has no available devices", false},
    {277, "Error: The corresponding driver configuration file could not be found", false},
    {278, "Error: The corresponding driver configuration file could not be read", false},
    {279, "Error: The format of the corresponding driver configuration file is incorrect", false},
    {280, "Error: This is not an Tarn core and cannot be debugged", false},
    {281, "Error: A module within the DLL has not been initialized", false},
    {282, "An attempt was made to use an invalid Cache type", false},
    {283, "An attempt was made to call an unsupported function", false},
    {284, "Error: This version of the %s DLL is too old to parse the selected Ppd file", true},
    {285, "Error: The .PPD driver for the selected processor is too old\nto be used with this version of the %s dll",
     true},
    {286, "Error: PPD file version is too old to use with the selected server", false},
    {287, "Target Power has been switched off during the debug session.\nPlease reconnect to server.", false},
    {288, "Target board has been reset during the debug session.\nPlease reconnect to server.", false},
    {289, "The selected server is too old to be used with this version of the DLL", false},
    {290, "The selected server is not compatible with this debugger", false},
    {291, "The Debug Comms Channel is already in use", false},
    {292, "Server stopped the processor", false},
    {293, "Unable to install DCC Semihosting Handler", false},
    {294, "Unable to set vector catch breakpoints on exception vectors", false},
    {295, "Error: Attempt to access an illegal bank", false},
    {296, "Synchronised start request was cancelled", false},
    {297,
     "Error: Unable to download execution restart code sequence.\nPlease ensure $cache_clean_code_address points to "
     "an unused area of RAM.",
     false},
    {298, "Error: Unable to flush the processor's cache", false},
    {299, "Error: Unable to access coprocessor register in processor specific manner", false},
    {301, "Data Abort", false},
    {302,
     "Error: An attempt was made to set a breakpoint on an address\nwhich was not suitably aligned.  If you want to "
     "set a breakpoint on Wren\ncode please configure the debugger to set 16 bit breakpoints.",
     false},
    {303, "The connection to the processor was closed while executing", false},
    {304, "The processor failed to process a debug command", false},
    {305, "Attempt to write failed - this is read only", false},
    {306,
     "Error: Unable to download D-Cache cleaning code.\nPlease ensure $cache_clean_code_address points to an unused "
     "area of RAM.",
     false},
    {307,
     "The target board has been reset - attempting to recover.\nIf debugging no longer works correctly please "
     "reconnect to the Polyprobe Server.",
     false},
    {308, "Target board has been reset during the debug session.\nThe DLL cannot recover - please reconnect to server.",
     false},
    {309, "The processor failed to restart", false},
    {310, "CPSR has J and T both set - cannot restart", false},
    {311, "Unexpected response from debug handler - connection lost, please reconnect", false},
    {312, "Unable to perform operation while processor is executing", false},
    {313, "Error: Unable to download debug handler.", false},
    {314, "Error: Unable to download debug handler without resetting the processor.", false},
    {315, "Error: Debug handler found on target to not be at the configured address.", false},
    {316, "Error: The debug handler base address must be within +/-32MB of address 0x0.", false},
    {317, "Error: Invalid entry into debug state.", false},
    {318, "Error: Cannot simulate instruction at program counter.", false},
    {319, "Verifying write to memory failed - memory system incoherent", false},
    {320, "Error: Cannot simulate instruction at program counter in Wren state.", false},
    {321, "Error: Cannot read exception vectors and execute.", false},
    {322, "Execute cancelled by user", false},
    {353, "Error: Out of Store on Server", false},
    {354, "TAPOp_Error: Could not select TAPOp connection", false},
    {355, "TAPOp_Error: Specified TAP is not present", false},
    {356, "Server was not initialized.\nMost likely cause is an unconfigured server.", false},
    {357, "Error: Connection limit exceeded", false},
    {358, "Warning: TAPOp Clients are still connected", false},
    {359, "Error: Attempt to access a closed connection", false},
    {360, "TAPOp_Error: TAP controller was in the wrong state", false},
    {361, "TAPOp_Error: Bad Parameter", false},
    {362, "TAPOp_Error: Connection is still connected - operation not performed", false},
    {363, "TAPOp_Error: Instruction Register Scan Chain combined length is too long", false},
    {364, "TAPOp_Error: Scan Chain Select Register combined length is too long", false},
    {365, "Error: Scan Chain was already claimed by another Debugger", false},
    {366, "TAPOp_Error: Bad Configuration data", false},
    {367, "TAPOp_Error: Not enough space for driver information was provided", false},
    {368, "TAPOp_Error: Driver name was not recognised", false},
    {369, "Error: Parallel port could not be opened", false},
    {370, "TAPOp_Error: Parameter passed in conflicts with Configuration Data", false},
    {371, "Fatal Error: Communications failure between client and server - please restart debugger", false},
    {372, "Error: An undefined TAPOp Macro was used", false},
    {373, "Error: Too many macros have been defined", false},
    {374, "Error: Macro with too many lines defined", false},
    {375, "Error: Bad Fixed Parameter number in DefineMacro", false},
    {376, "Error: Ran out of space for macro results", false},
    {377,
     "Fatal Error: The processor failed to re-enter debug state\nafter a system speed access.\nPlease check your "
     "hardware and reconnect to server.",
     false},
    {378, "The current user output bit settings in the server prevent access\nfrom the debugger.", false},
    {379, "Error: The server cannot currently perform logging", false},
    {380, "Error: The target system exceeds the maximum number of processors supported", false},
    {381, "Error: The server is not compatible with the attached interface unit", false},
    {382, "Error: The server could not open the .PPD file for the selected processor", false},
    {383, "Error: The server found a corrupted .PPD file for the selected processor", false},
    {384, "Error: TAPOp_AnySequence function attempted to use banned TMS sequence", false},
    {385, "Error: TAPOp_AnySequence function implied incorrect IR length", false},
    {386, "Error: Unknown TAPOp_ procedure name in TAPOp_DefineMacro call", false},
    {387, "Error: Specified TAPOp_ procedure is not supported for use in TAPOp macros", false},
    {388, "Error: Unable to build a complete parameter list for RunMacro", false},
    {389, "Error: %s is not compatible with the target system", true},
    {390, "Error: Server is too old to support this TAPOp call", false},
    {391, "Error: TAPOp_Wait called with too long a delay (max 1 second)", false},
    {417, "Error: Parallel port could not be opened", false},
    {418, "The server could not connect to the %s H/W.\nPlease check that it is powered up and connected correctly.",
     true},
    {420, "Error: Parallel port could not be closed", false},
    {421, "PPB_Err: Bad Parameter", false},
    {422, "PPB_Err: ppbop layer not initialized", false},
    {423, "PPB_Err: Illegal register number", false},
    {424, "PPB_Err: Illegal access type", false},
    {425, "PPB_Err: Illegal Scan value", false},
    {426, "PPB_Err: Illegal TAP Controller State to start in", false},
    {427, "PPB_Err: Operation not supported", false},
    {428, "Incorrect Instruction Register Length - Check target configuration", false},
    {429, "Incorrect Data Register length - Check target configuration", false},
    {430, "PPB_Err: Sample-Preload Instruction used", false},
    {431, "PPB_Err: Specified non existent scan chain", false},
    {432, "PPB_Err: endState error", false},
    {433, "PPB_Err: nclks error", false},
    {434, "PPB_Err: Illegal Instruction Register", false},
    {435, "PPB_Err: Access outside Target Model's Memory spotted", false},
    {436, "Hardware interface timeout.\nPlease reconnect to server.", false},
    {437,
     "This version of the server requires parallel port driver V1.8 or greater.\nPlease reinstall the server "
     "software.",
     false},
};

// Returns a pointer into the constant table, so it stays valid and must not be freed. The
// numbering has gaps: 300 and 419, for example, have no row and give null, which the caller has to
// test before using the result.
const ErrText* FindText(int number) {
    // A linear scan from the top, so if a number were entered twice the earlier row would win.
    for (const ErrText& entry : kTexts)
        if (entry.number == number) return &entry;
    return nullptr;
}

// Places a formatted text, cut to the buffer; the number of characters placed.
int PlaceFormatted(char* buf, int buflen, const char* text) {
    // The buffer must be non-null and buflen at least 1, which callers check first: a negative
    // length would become a huge size_t, and with 0 nothing is written for strlen to measure. The
    // text goes through "%s" rather than serving as the format itself, so a percent sign in it is
    // printed as it is.
    std::snprintf(buf, static_cast<size_t>(buflen), "%s", text);
    // Measures what landed in the buffer, since snprintf returns the length the text would have
    // had uncut. For "Data Abort" and a buflen of 8 the buffer holds "Data Ab" and the result is
    // 7, where snprintf gives 10. The terminator is not counted.
    return static_cast<int>(std::strlen(buf));
}

// Coprocessor 15 registers 5 (fault status) and 6 (fault address), read for the agent itself.
constexpr uint32_t kFaultRegisterMask = (1u << 5) | (1u << 6);

// The data abort's fault address and status, where the core has them: false when there is no
// stopped core or its coprocessor 15 does not give both registers.
bool ReadFaultRegisters(DAD_AgentState* st, uint32_t* address, uint32_t* status) {
    // The agent pointer is null until an agent is opened and again after it is closed, and an
    // error text can be asked for at such a time.
    if (st == nullptr) return false;
    RDI_Word values[2] = {};
    // The mask is 0x60, two registers, so the array needs two words. They are taken in ascending
    // register order: register 5, the status, in the first word and register 6, the address, in
    // the second. A wider mask would need a larger array and new indexes below. On a non-zero
    // result the caller's variables stay as they were.
    if (DLL_CPread_internal(st, MH_TARN_CORE, 15, kFaultRegisterMask, values, 0, st->cp15CacheSelected) != 0)
        return false;
    *status = values[0];
    *address = values[1];
    return true;
}

}  // namespace

// The number is settled before the buffer is looked at, and both kinds of refusal give 0, so a
// caller cannot tell an unknown number from a missing buffer by the result.
int DAD_ErrorText(const char* productName, char* buf, int buflen, int errnum) {
    if (errnum < 256 || errnum > 4094) return 0;
    const ErrText* entry = nullptr;
    // The data abort number skips the table and leaves entry null. The branch for it further down
    // must therefore return before entry is dereferenced.
    if (errnum != RDIError_DataAbortFault) {
        entry = FindText(errnum);
        if (entry == nullptr) return 0;
    }
    // A zero-length (or missing) buffer is never written.
    if (buf == nullptr || buflen <= 0) return 0;
    if (errnum == RDIError_DataAbortFault) {
        // Without a core to read the fault registers from (DAD_RDI_errmessproc) the plain text.
        return PlaceFormatted(buf, buflen, "Data Abort");
    }
    // Here the table text itself is the format string, so a flagged row may hold one %s and no
    // other conversion, and a literal percent sign would have to be doubled.
    if (entry->withProductName) {
        char text[512];
        // A null product name is replaced by an empty string, as passing null for %s is undefined.
        // With the name "X", number 389 reads "Error: X is not compatible with the target system".
        // The result is held to 511 characters here and then cut again to the caller's buffer.
        std::snprintf(text, sizeof text, entry->text, productName != nullptr ? productName : "");
        return PlaceFormatted(buf, buflen, text);
    }
    size_t length = std::strlen(entry->text);
    // One byte is kept back for the terminator. The subtraction cannot wrap because buflen is at
    // least 1 by now; at exactly 1 the room is 0 and just the terminator is written.
    size_t room = static_cast<size_t>(buflen) - 1;
    // Number 257 has a 19-character text: with a buflen of 16 the room is 15 and the buffer
    // receives "Error: Out of s".
    if (length > room) length = room;
    std::memcpy(buf, entry->text, length);
    buf[length] = '\0';
    // This count includes the terminator, unlike the one from PlaceFormatted: number 257 in a
    // 64-byte buffer gives 20 for 19 characters.
    return static_cast<int>(length) + 1;
}

// The handle passed in is ignored and the library's one agent is used instead. Both special texts
// test the buffer before they ask anything of the agent, so without a buffer no coprocessor read
// is attempted and DAD_ErrorText answers 0.
int DAD_RDI_errmessproc(RDI_AgentHandle agent, char* buf, int buflen, int errnum) {
    (void)agent;
    // A core whose comms channel the driver holds in halt mode refuses it to the program and the
    // debugger: the text says why.
    if (errnum == RDIError_NoDCCSemihostingHandler && buf != nullptr && buflen > 0 &&
        DAD_CommsChannelHeldByDriver(Edge_Agent()))
        return PlaceFormatted(buf, buflen,
                              "Unable to install DCC Semihosting Handler: in halt mode the comms channel carries the "
                              "debug handler's messages.\nOpen the processor in monitor mode to use it.");
    // The zeros are never shown, because the text with the registers is built just when
    // ReadFaultRegisters has returned true and filled both.
    uint32_t address = 0, status = 0;
    if (errnum == RDIError_DataAbortFault && buf != nullptr && buflen > 0 &&
        ReadFaultRegisters(Edge_Agent(), &address, &status)) {
        // The two values print as eight hex digits each, so the text is always 43 characters plus
        // the terminator and fits. Address 0x8000 with status 5 gives "Data Abort -
        // FAR=0x00008000, FSR=0x00000005".
        char text[64];
        std::snprintf(text, sizeof text, "Data Abort - FAR=0x%08X, FSR=0x%08X", address, status);
        return PlaceFormatted(buf, buflen, text);
    }
    // A data abort whose registers could not be read also ends here and gets the plain text.
    return DAD_ErrorText(DLL_GetProductName(), buf, buflen, errnum);
}
