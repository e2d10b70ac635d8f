#include "vtarget/cores/core_profiles.h"

namespace vcores {

const coreprofiles::CoreProfile* FindVirtualCoreProfile(std::string_view name) {
    const coreprofiles::CoreProfile* p = coreprofiles::FindCoreProfile(name);
    for (const coreprofiles::CoreProfile* known :
         {&Tarn316Profile(), &Tarn512Profile(), &Tarn317Profile(), &Tarn318Profile(), &Tarn521Profile(),
          &Tarn522Profile(), &Tarn519Profile(), &VantorA1Profile(), &Tarn513Profile(), &Tarn514Profile(),
          &Tarn517Profile(), &Tarn526Profile()})
        if (p == known) return p;
    return nullptr;
}

}  // namespace vcores
