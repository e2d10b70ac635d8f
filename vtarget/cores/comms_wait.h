// A program that waits for the comms channel, as the virtual cores recognise it so that its time
// can pass without running it.
#pragma once

#include <cstdint>

#include "vtarget/cpu/tarn_core.h"

namespace vcores {

// A program waiting in a loop for the comms channel: it reads the channel's status at the same
// instruction, finds it as the last read did, and neither its registers (of any mode) nor anything
// else changed in between (no store, exception or other coprocessor instruction). Its next turn
// round the loop is then the same as this one, and so is every later one until the status changes
// (which only the debugger does while the core waits), so its time can pass without running it,
// as a branch to itself does. The core's owner tells the watch each status read of the running
// program and forgets it whenever something else the loop could see changes (a breakpoint unit, a
// debug request, a reset).
class CommsWaitWatch {
public:
    // A status read by the running program; true when it repeats the last one as above: the core
    // waits from here.
    bool Read(const vtarget::TarnCore& core, uint32_t status) {
        Look now{core.InstructionAddress(), status, core.SideEffects(), core.Registers()};
        waiting_ = seen_ && now.address == last_.address && now.status == last_.status &&
                   now.sideEffects == last_.sideEffects + 1 && now.registers == last_.registers;
        last_ = now;
        seen_ = true;
        return waiting_;
    }
    // Still waiting: the status the program would read now is the one it waits on.
    bool Waiting(uint32_t status) const { return waiting_ && status == last_.status; }
    void Forget() { seen_ = waiting_ = false; }

private:
    struct Look {
        uint32_t address = 0, status = 0;
        uint64_t sideEffects = 0;
        vtarget::TarnCore::RegisterState registers;
    };
    Look last_;
    bool seen_ = false, waiting_ = false;
};

}  // namespace vcores
