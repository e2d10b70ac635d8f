#include "vtarget/cores/core_profiles.h"

namespace vcores {

const coreprofiles::CoreProfile* FindVirtualCoreProfile(std::string_view name) {
    const coreprofiles::CoreProfile* p = coreprofiles::FindCoreProfile(name);
    return p == &Tarn316Profile() || p == &Tarn512Profile() ? p : nullptr;
}

}  // namespace vcores
