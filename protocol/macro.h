// Macro step descriptors, the step parameter table and the parameter/result blocks (see protocol/tapop.h).
//
// One table gives every macro-step procedure's parameters in order with their byte widths;
// the agent writes definition and run blocks from it and the server reads them with it.
// Parameter values are held as uint32_t values[kMaxMacroParams], indexed by parameter index
// (parameter number - 1); a 40-bit value is two parameters (bits 31..0, then bits 39..32).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/tapop_defs.h"

namespace pp::tapop {

inline constexpr uint32_t kMaxMacroParams = 17;       // TAPOp_AnySequence_RW / _W
inline constexpr uint32_t kMaxDescriptorLength = 49;  // characters of callDetails

struct MacroParam {
    const char* name;
    uint8_t width;  // bytes in a parameter block: 4, 2 or 1
};

struct MacroStepInfo {
    uint32_t procedure;
    const MacroParam* params;
    uint32_t count;        // number of parameters
    uint32_t resultBytes;  // bytes appended to the result block per performance
};

// The step table entry of a procedure, or nullptr when it cannot be a macro step.
const MacroStepInfo* FindMacroStep(uint32_t procedure);

// A parsed `MacroStepDescriptor`: "Name", "Name:" or "Name:<positions>", where '1'..'9' name
// parameters 1..9 and 'A'..'Z' / 'a'..'z' parameters 10..35.
struct MacroStepDescriptor {
    uint32_t procedure;
    uint32_t fixedMask;   // bit i: parameter i + 1 is fixed at definition
    uint32_t fixedCount;  // number of position characters
};

// Parse a descriptor. Results: 0; 23 for a position character that is not a digit 1..9 or a
// letter (checked first), a position the procedure does not have, or a position named twice;
// 35 for a procedure refused as a step; 34 for any other name that is not a step (the name
// is compared exactly). A text longer than 49 characters is refused with 23.
TAPOp_Error ParseMacroStepDescriptor(const char* text, MacroStepDescriptor* out);

// Format the descriptor of a step with the given fixed parameters, positions in increasing
// order ("TarnTAP_AccessDR_W:2345678"); no colon when nothing is fixed. `out` holds 50 bytes.
// False when the procedure is not a step or the mask names a parameter it does not have.
bool FormatMacroStepDescriptor(uint32_t procedure, uint32_t fixedMask, char out[50]);

// Bytes that the parameters selected by `mask` take in a block (parameters the procedure
// does not have are not counted).
uint32_t MacroParamBytes(uint32_t procedure, uint32_t mask);

// Take `count` values from `block` at *pos for the parameters whose bits are set in `mask`,
// walking the parameters in order and stopping once `count` are taken; each value is read
// little-endian at its width into values[index]. Results: 0; 36 when values are needed and
// there is no block, or the block ends before every value is read; 23 when a set bit names a
// parameter the procedure does not have before `count` were taken, or fewer than `count`
// bits are set (a position named twice). *pos advances past the values read.
TAPOp_Error ReadMacroParams(uint32_t procedure, uint32_t mask, uint32_t count, const uint8_t* block, size_t blockLen,
                            size_t* pos, uint32_t values[kMaxMacroParams]);

// The parameters a step takes from a run block, in parameter order with their widths: worked out
// once when the step is defined, so a run reads its values without walking the step table.
struct MacroValuePlan {
    uint8_t count = 0;
    uint16_t bytes = 0;  // the values' total width
    uint8_t index[kMaxMacroParams] = {};
    uint8_t width[kMaxMacroParams] = {};
};

// The plan of the parameters selected by `mask` (parameters the procedure does not have are not
// in it; an unknown procedure has an empty plan).
MacroValuePlan PlanMacroValues(uint32_t procedure, uint32_t mask);

// Read the plan's values from block[*pos..blockLen) into values[index]. Results: 0; 36, with
// nothing read, when values are needed and there is no block or it ends before the last value.
// *pos advances past the values read.
TAPOp_Error ReadPlannedValues(const MacroValuePlan& plan, const uint8_t* block, size_t blockLen, size_t* pos,
                              uint32_t values[kMaxMacroParams]);

// Write the values of the parameters selected by `mask` into out[*pos..], little-endian at
// their widths; 9 (nothing written) when they do not fit below `capacity`.
TAPOp_Error WriteMacroParams(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams], uint8_t* out,
                             size_t capacity, size_t* pos);

// Write the plan's values (values[index], little-endian at their widths) into out[*pos..]: the
// bytes WriteMacroParams writes for the plan's procedure and mask. 9, with nothing written, when
// they do not fit below `capacity`. *pos advances past the values written.
TAPOp_Error WritePlannedValues(const MacroValuePlan& plan, const uint32_t values[kMaxMacroParams], uint8_t* out,
                               size_t capacity, size_t* pos);

// One step's parameter values as the bytes of a definition block, built where it is sent.
struct MacroParamBlock {
    uint8_t bytes[kMaxMacroParams * 4] = {};  // no step has more values, none wider than 4 bytes
    uint32_t size = 0;
};
// The values of the parameters of `procedure` selected by `mask` (see WriteMacroParams): 0, or
// 9 (an empty block) when the procedure is not a step.
TAPOp_Error MakeParamBlock(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams],
                           MacroParamBlock* out);

// Run and result blocks travel as ceil(bytes / 4) u32 words whose little-endian byte image is
// the byte stream (first byte in the least significant byte of the first word).
inline constexpr uint32_t WordsForBytes(uint32_t bytes) { return (bytes + 3) / 4; }
// Fill WordsForBytes(len) words from `len` bytes; bytes of the last word beyond `len` are 0.
void BytesToWords(const uint8_t* bytes, size_t len, uint32_t* words);
// Write the first `len` bytes of the words' byte image.
void WordsToBytes(const uint32_t* words, size_t len, uint8_t* bytes);

// A driver connection's macro parameter stream (`Values`, `ValPtr`) and result buffer
// (`Results`): each connection that builds macro blocks keeps its own (MacroBlocks), so two
// connections in one process never write into each other's.
inline constexpr uint32_t kValuesSize = 131072;
inline constexpr uint32_t kResultsSize = 8192;

struct MacroValueStream {
    uint8_t Values[kValuesSize];
    uint32_t ValPtr;  // bytes of Values in use

    void Reset() { ValPtr = 0; }
    // Append least significant byte first; 9 (nothing appended) when the bytes would not fit.
    TAPOp_Error AppendU32(uint32_t v);
    TAPOp_Error AppendU16(uint16_t v);
    TAPOp_Error AppendU8(uint8_t v);
    // Append the values of the parameters selected by `mask` (see WriteMacroParams).
    TAPOp_Error AppendParams(uint32_t procedure, uint32_t mask, const uint32_t values[kMaxMacroParams]);
    // Append the plan's values (see WritePlannedValues).
    TAPOp_Error AppendPlanned(const MacroValuePlan& plan, const uint32_t values[kMaxMacroParams]);
    // Append `n` bytes as they are; 9 (nothing appended) when they would not fit.
    TAPOp_Error AppendBytes(const uint8_t* bytes, uint32_t n);
};

struct MacroResultBuffer {
    uint8_t Results[kResultsSize];
};

struct MacroBlocks {
    MacroValueStream values;
    MacroResultBuffer results;
};

}  // namespace pp::tapop
