/*
 * Narrows the profile lookup to cores that can be built here: a name outside the modelled list, or
 * of a family other than '7' and '9', gives null.
 */
#include "vtarget/cores/core_profiles.h"

#include <algorithm>

namespace vcores {

const coreprofiles::CoreProfile* FindVirtualCoreProfile(std::string_view name) {
    const coreprofiles::CoreProfile* p = coreprofiles::FindCoreProfile(name);
    const auto modelled = coreprofiles::VirtualCoreProfiles();
    if (p == nullptr || std::find(modelled.begin(), modelled.end(), p) == modelled.end()) return nullptr;
    return p->header.family == '7' || p->header.family == '9' ? p : nullptr;
}

}  // namespace vcores
