#include "vtarget/profiles/shipped_profiles.h"

namespace coreprofiles {

std::span<const CoreProfile* const> AllCoreProfiles() {
    static const CoreProfile* const list[] = {
        &TestTarn3Profile(), &TestTarn5Profile(), &Tarn316Profile(), &Tarn512Profile(),
        &Tarn317Profile(),   &Tarn318Profile(),   &Tarn513Profile(), &Tarn514Profile(),
        &Tarn517Profile(),   &Tarn521Profile(),   &Tarn522Profile(), &Tarn519Profile(),
        &Tarn526Profile(),   &VantorA1Profile(),  &Tarn611Profile(), &VireoProfile(),
    };
    return list;
}

}  // namespace coreprofiles
