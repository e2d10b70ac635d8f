// The profiles of the virtual Tarn3 and Tarn5 cores live with the other shipped profiles
// (vtarget/profiles); this is the virtual cores' lookup of the ones they can model.
#pragma once

#include <string_view>

#include "vtarget/profiles/shipped_profiles.h"

namespace vcores {

using coreprofiles::Tarn316Profile;
using coreprofiles::Tarn317Profile;
using coreprofiles::Tarn318Profile;
using coreprofiles::Tarn512Profile;
using coreprofiles::Tarn513Profile;
using coreprofiles::Tarn514Profile;
using coreprofiles::Tarn517Profile;
using coreprofiles::Tarn519Profile;
using coreprofiles::Tarn521Profile;
using coreprofiles::Tarn522Profile;
using coreprofiles::Tarn526Profile;
using coreprofiles::VantorA1Profile;

// A Tarn3- or Tarn5-family profile that the shipped list marks as modelled by a virtual core
// (coreprofiles::VirtualCoreProfiles), by driver name (case ignored); null for any other name.
const coreprofiles::CoreProfile* FindVirtualCoreProfile(std::string_view driverName);

}  // namespace vcores
