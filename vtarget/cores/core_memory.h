// What the core device kinds read alike from a board: the memory lines of a core (ram, rom,
// abort and word; see registration.h), and the failure of a device line.
#pragma once

#include <memory>
#include <string>

#include "vtarget/board.h"
#include "vtarget/cpu/memory.h"

namespace vcores {

// Says `message` about board line `line` in *error; answers no device.
std::unique_ptr<vtarget::Device> DeviceFailure(vtarget::BoardError* error, int line, std::string message);

// A core's memory from the ram, rom, abort and word lines of its device (4 MB of RAM from
// address 0 when it names no region), in the byte order `bigEndian` gives. The regions are all
// read and counted against the board's memory before any is allocated. Null after a failure,
// which *error describes at the line concerned.
std::unique_ptr<vtarget::MemoryMap> ReadCoreMemory(const vtarget::DeviceDescription& desc, bool bigEndian,
                                                   vtarget::BoardError* error);

}  // namespace vcores
