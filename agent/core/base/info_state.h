// The info state of an agent (DAD_AgentState::info).
//
// Owned by the info module (info/): the long module names it hands out in module
// descriptions, which live until close agent frees them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

struct ModuleNamePool {
    std::mutex lock;
    std::vector<std::unique_ptr<char[]>> names;
};

struct InfoState {
    ModuleNamePool longNames;
};
