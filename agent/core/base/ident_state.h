// What identification learned about the open core (DAD_AgentState::ident).
//
// Owned by the identification module (identify/): the driver image and its processor
// description, the attributes and coprocessor descriptions read from it, the family
// character, the target's byte order and capabilities and what the core allows (single
// step, reset and stop, feature bits). The session clears it at close; every module above
// identify/ reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/ppd/ppd_image.h"

// One range of a coprocessor description: registers first..last of `size` bytes each.
// bytes[0] is the access flags (1 readable, 2 writable, 4 coprocessor load/store, 8 CP15
// through the driver), then the read opcode bytes A, B, the write opcode bytes A, B.
struct CoProRange {
    uint16_t first = 0;
    uint16_t last = 0;
    uint32_t size = 0;
    uint8_t bytes[8] = {};
    uint8_t access() const { return bytes[0]; }
    uint8_t readA() const { return bytes[1]; }
    uint8_t readB() const { return bytes[2]; }
    uint8_t writeA() const { return bytes[3]; }
    uint8_t writeB() const { return bytes[4]; }
};
inline constexpr uint8_t kCoProReadable = 1;
inline constexpr uint8_t kCoProWritable = 2;
inline constexpr uint8_t kCoProLoadStore = 4;
inline constexpr uint8_t kCoProThroughDriver = 8;

// A coprocessor description: present or not, and its ranges in table order.
struct CoProDescription {
    bool present = false;
    std::vector<CoProRange> ranges;
};

struct IdentState {
    // The driver image of the open core and its processor description.
    std::shared_ptr<ppd::PpdImage> image;
    ppd::ProcDesc procDesc;
    ppd::AttributeTable attributes;
    CoProDescription coproDesc[16];
    uint8_t familyCharacter = 0;
    uint32_t targetLittleEndian = 0;
    uint32_t targetCapabilities = 0;  // 0x8000 halfwords, 0x10000 comms-channel semihosting
    uint32_t allowedFeatureBits = 0;
    uint32_t singleStepUnusable = 0;
    uint32_t singleStepAlwaysUnusable = 1;
    uint32_t resetAndStopOffered = 0;
};
