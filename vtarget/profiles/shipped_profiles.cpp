#include "vtarget/profiles/shipped_profiles.h"

#include <vector>

namespace coreprofiles {

namespace {

// The shipped profiles, one line a core type: its profile, and whether a virtual core of
// vtarget/cores models it (the test cores exist only as driver files).
struct ShippedProfile {
    const CoreProfile& (*profile)();
    bool virtualCore;
};
constexpr ShippedProfile kShippedProfiles[] = {
    {TestTarn3Profile, false}, {TestTarn5Profile, false}, {Tarn316Profile, true}, {Tarn512Profile, true},
    {Tarn317Profile, true},    {Tarn318Profile, true},    {Tarn513Profile, true}, {Tarn514Profile, true},
    {Tarn517Profile, true},    {Tarn521Profile, true},    {Tarn522Profile, true}, {Tarn519Profile, true},
    {Tarn526Profile, true},    {VantorA1Profile, true},   {Tarn611Profile, true}, {VireoProfile, true},
};

std::vector<const CoreProfile*> Profiles(bool onlyVirtualCores) {
    std::vector<const CoreProfile*> list;
    for (const ShippedProfile& s : kShippedProfiles)
        if (s.virtualCore || !onlyVirtualCores) list.push_back(&s.profile());
    return list;
}

}  // namespace

std::span<const CoreProfile* const> AllCoreProfiles() {
    static const std::vector<const CoreProfile*> list = Profiles(false);
    return list;
}

std::span<const CoreProfile* const> VirtualCoreProfiles() {
    static const std::vector<const CoreProfile*> list = Profiles(true);
    return list;
}

}  // namespace coreprofiles
