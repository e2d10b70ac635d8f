// RDI properties, module lists and the module server's code-sequence requests.
#include "agent/core/info/properties.h"
#include "agent/core/base/core_caps.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/core/base/agent_state.h"
#include "agent/core/base/chip_facts.h"
#include "agent/core/base/host_services.h"
#include "agent/core/info/module_desc.h"
#include "agent/core/info/rdilib.h"
#include "agent/core/memory/memory.h"
#include "agent/core/memory/readahead.h"
#include "agent/core/points/point_manager.h"
#include "agent/core/registers/registers.h"
#include "agent/drivers/registry.h"

namespace {

constexpr int kCannotRun = RDIError_IllegalInstruction;                        // 133: the module server falls back
constexpr int kUnknownAccess = RDIError_BadCPUStateSetting;                    // 134
constexpr int kTooMany = RDIError_OutOfStore;                                  // 154
constexpr int kRunAsCode = StatusCode(DriverStatus::kCoprocessorUnreachable);  // 43: the driver leaves it to code

struct Property {
    uint32_t id;
    const char* name;
    const char* description;
};

// The agent's own properties of the core; a family's settings add theirs (FamilyProperty).
const Property kProperties[] = {
    {0, "sw_breakpoints_preferred",
     "If set indicates Polyprobe will set S/W bpts rather than H/W ones whenever possible."},
    {kSpecialRegisterBase.id, kSpecialRegisterBase.name, kSpecialRegisterBase.description},
    {4, "internal_cache_enable", "Use this to enable or disable the Polyprobe internal memory cache."},
    {5, "internal_cache_flush",
     "Setting this to a non-zero value will cause Polyprobe to flush its internal memory cache."},
    {6, "protection_override",
     "Each bit, if set, indicates Polyprobe will override the MMU/MPU on that domain/region when setting S/W bpts."},
};

// The word of the agent's kept values of a family's setting (made, from 0, when the family's
// values were not read yet).
uint32_t* SettingValue(DAD_AgentState* s, const FamilySettings* settings, size_t index) {
    // Values are matched by the address of the family's settings, so each settings object has one
    // kept entry. An index past the end of its values gives null, which callers report as an
    // unknown property.
    auto kept = std::find_if(s->familySettings.begin(), s->familySettings.end(),
                             [settings](const FamilySettingValues& v) { return v.settings == settings; });
    if (kept == s->familySettings.end()) {
        kept = s->familySettings.insert(kept, FamilySettingValues{settings, {}});
        kept->values.assign(settings->settings.size(), 0);
    }
    return index < kept->values.size() ? &kept->values[index] : nullptr;
}

// A property of a family's settings (any registered family's, as the debugger may ask for one
// by its id) with the agent's value of it; none for an id no family offers.
struct FamilyProperty {
    const SettingProperty* property = nullptr;
    uint32_t* value = nullptr;
    bool HasTexts() const { return property != nullptr && !property->texts.empty(); }
};

// Walks every registered family and stops at the first property with the id. A match has a side
// effect: SettingValue makes the family's zeroed values if they were not kept yet. The property
// can be found while its value is null, so callers that read or write must test the value.
FamilyProperty FindFamilyProperty(DAD_AgentState* s, uint32_t id) {
    for (const FamilyLine& line : DAD_FamilyLines()) {
        if (line.properties == nullptr || line.settings == nullptr) continue;
        for (const SettingProperty& p : line.properties->properties) {
            if (p.id == id) return {&p, SettingValue(s, line.settings, p.setting)};
        }
    }
    return {};
}

// Searches all families, not just the one the chip offers, so a group can be described by its id
// even when the connected chip belongs to another family.
const SettingPropertyGroup* FindFamilyGroup(uint32_t id) {
    for (const FamilyLine& line : DAD_FamilyLines()) {
        if (line.properties == nullptr) continue;
        for (const SettingPropertyGroup& g : line.properties->groups) {
            if (g.id == id) return &g;
        }
    }
    return nullptr;
}

const Property* FindProperty(uint32_t id) {
    for (const Property& p : kProperties)
        if (p.id == id) return &p;
    return nullptr;
}

bool HasDriver(const DAD_AgentState* s) { return DriverOf(s).Open(); }

// The chip's facts (none without a driver); a driver failure is mapped.
int Chip(DAD_AgentState* s, ChipFacts* chip) {
    *chip = ChipFacts();
    if (!HasDriver(s)) return 0;
    return ReadChip(DriverOf(s), chip).Rdi(0);
}

// The memory controller type, or 0 when the driver cannot tell.
uint32_t MemoryControllerType(DAD_AgentState* s) {
    // A failed driver call and a missing driver both end as type 0, which is outside 1 to 3, so
    // property 6 is then left out of the super group.
    uint32_t type = 0;
    if (!HasDriver(s) || DriverOf(s).GetMemoryControllerType(&type).Failed()) return 0;
    return type;
}

// Copied bytewise because the record is a plain byte buffer and need not be aligned for a word.
void PutWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
// Writes a NUL-terminated text and zeroes the rest of the field. A 60-byte field keeps at most 59
// characters; field must be at least 1, or field - 1 would wrap.
void PutText(uint8_t* at, size_t field, const char* text) {
    std::memset(at, 0, field);
    const size_t length = std::min(std::strlen(text), field - 1);
    std::memcpy(at, text, length);
    at[length] = 0;
}

// A property's description; `listed` marks one whose value is one of a list of texts.
void WriteDescription(uint8_t* record, const Property& p, bool listed) {
    // The record holds the name in bytes 0 to 59, the description in 60 to 187, the id at 188 and
    // five words from 192 to 211. The offsets are fixed by the receiver's view of the record, so
    // fields cannot be moved or resized here alone.
    std::memset(record, 0, kPropertyDescriptionBytes);
    PutText(record, 60, p.name);
    PutText(record + 60, 128, p.description);
    PutWord(record + 188, p.id);
    const uint32_t words[5] = {listed ? 1u : 0u, listed ? 9u : 0u, 1, 0, listed ? 3u : 32u};
    for (int i = 0; i < 5; ++i) PutWord(record + 192 + 4 * i, words[i]);
}

// The agent's own properties win over a family's with the same id. The id must be known to one of
// the two, since the family's property is used without a test.
void WriteDescription(DAD_AgentState* s, uint8_t* record, uint32_t id) {
    if (const Property* own = FindProperty(id)) return WriteDescription(record, *own, false);
    const FamilyProperty f = FindFamilyProperty(s, id);
    WriteDescription(record, Property{f.property->id, f.property->name, f.property->description}, f.HasTexts());
}

void WriteGroup(uint8_t* record, uint32_t id, const char* name, const char* description, uint32_t properties,
                uint32_t subgroups) {
    // The record holds the id at 0, the name in bytes 4 to 63, the description in 64 to 191, then
    // the number of properties at 192 and of subgroups at 196.
    std::memset(record, 0, kPropertyGroupBytes);
    PutWord(record, id);
    PutText(record + 4, 60, name);
    PutText(record + 64, 128, description);
    PutWord(record + 192, properties);
    PutWord(record + 196, subgroups);
}

// Describes one group: 0 is the super group of all properties, 1 reports how many groups the
// chip's family has, and other ids are looked up among the families. The chip is read first, so a
// driver failure is reported even for an unknown group.
int RequestGroups(DAD_AgentState* s, bool core, uint32_t group, uint8_t* record) {
    ChipFacts chip;
    if (int st = Chip(s, &chip)) return st;
    if (record == nullptr) return RDIError_BadValue;
    const SettingProperties* family = chip.OfferedProperties();
    if (group == 0) {
        uint32_t count = 0;
        if (core) {
            // The 3 stands for ids 0, 4 and 5. This count has to follow the same conditions as
            // GroupMembers, which lists the ids behind it: controller type 2, a family of 5
            // properties and the special register base give 3 + 1 + 5 + 1 = 10.
            count = 3;
            const uint32_t mc = MemoryControllerType(s);
            if (mc >= 1 && mc <= 3) count += 1;
            if (family != nullptr) count += static_cast<uint32_t>(family->properties.size());
            if (chip.Offers(ChipPropertySet::kSpecialRegisterBase)) count += 1;
        }
        WriteGroup(record, 0, "Super Group", "Group containing all properties", count, 0);
        return 0;
    }
    if (group == 1) {
        // Only the subgroup word at byte 196 is written; the rest of the record keeps what the
        // caller had there, and without a family nothing is written at all.
        if (family != nullptr) PutWord(record + 196, static_cast<uint32_t>(family->groups.size()));
        return 0;
    }
    const SettingPropertyGroup* g = FindFamilyGroup(group);
    if (g == nullptr) return RDIError_NoSuchHandle;
    WriteGroup(record, g->id, g->name, g->description, static_cast<uint32_t>(g->members.size()), 0);
    return 0;
}

// The ids of a group's properties; false for a group nobody has.
bool GroupMembers(DAD_AgentState* s, bool core, uint32_t group, const ChipFacts& chip, std::vector<uint32_t>* ids) {
    // Group 1 holds groups and no properties of its own, so it succeeds with an empty list.
    if (group == 1) return true;
    if (group != 0) {
        const SettingPropertyGroup* g = FindFamilyGroup(group);
        if (g == nullptr) return false;
        ids->assign(g->members.begin(), g->members.end());
        return true;
    }
    // For a module other than the core the super group is empty, matching the count of 0 that
    // RequestGroups reports.
    if (!core) return true;
    *ids = {0, 4, 5};
    if (uint32_t mc = MemoryControllerType(s); mc >= 1 && mc <= 3) ids->push_back(6);
    if (const SettingProperties* family = chip.OfferedProperties()) {
        for (const SettingProperty& p : family->properties) ids->push_back(p.id);
    }
    if (chip.Offers(ChipPropertySet::kSpecialRegisterBase)) ids->push_back(kSpecialRegisterBase.id);
    return true;
}

int RequestDescriptions(DAD_AgentState* s, bool core, uint32_t group, uint8_t* buffer) {
    ChipFacts chip;
    if (int st = Chip(s, &chip)) return st;
    std::vector<uint32_t> ids;
    if (!GroupMembers(s, core, group, chip, &ids)) return RDIError_NoSuchHandle;
    // No buffer length is passed in, so the caller must have room for one record per property of
    // the group. A null buffer is accepted only when there is nothing to write.
    if (!ids.empty() && buffer == nullptr) return RDIError_BadValue;
    for (size_t i = 0; i < ids.size(); ++i) WriteDescription(s, buffer + i * kPropertyDescriptionBytes, ids[i]);
    return 0;
}

int GetNumeric(DAD_AgentState* s, uint32_t id, RDI_Word* out) {
    // Families are searched only when the id is not the agent's own, so an own id neither gets
    // shadowed nor creates family values. The default case below relies on the null test of
    // family.value.
    const FamilyProperty family = FindProperty(id) == nullptr ? FindFamilyProperty(s, id) : FamilyProperty{};
    if (FindProperty(id) == nullptr && family.value == nullptr) return RDIError_NoSuchHandle;
    if (out == nullptr) return RDIError_BadValue;
    switch (id) {
        case 0:
            *out = s->points.swBreakpointsPreferred;
            break;
        case 1:
            *out = s->specialRegisterBase;
            break;
        case 4:
            *out = s->memory.readAheadEnabled;
            break;
        // The flush is an action without kept state, so it reads as 0 whatever was set before.
        case 5:
            *out = 0;
            break;
        case 6:
            *out = s->protectionOverride;
            break;
        default:
            *out = *family.value;
            break;
    }
    return 0;
}

int SetFamilyNumeric(const FamilyProperty& family, uint32_t v) {
    // For a property with texts the number is an index into them: three texts accept 0 to 2. A
    // property without texts takes any 32-bit value.
    if (family.HasTexts() && v >= family.property->texts.size()) return RDIError_BadValue;
    *family.value = v;
    return 0;
}

int SetNumeric(DAD_AgentState* s, uint32_t id, const RDI_Word* in) {
    const FamilyProperty family = FindProperty(id) == nullptr ? FindFamilyProperty(s, id) : FamilyProperty{};
    if (FindProperty(id) == nullptr && family.value == nullptr) return RDIError_NoSuchHandle;
    if (in == nullptr) return RDIError_BadValue;
    const uint32_t v = *in;
    switch (id) {
        case 0:
            if (v > 1) return RDIError_BadValue;
            s->points.swBreakpointsPreferred = v;
            return 0;
        case 1:
            // Bits outside the allowed ones are refused rather than masked off, and the old base
            // stays.
            if (v & ~kSpecialRegisterBaseBits) return RDIError_BadValue;
            s->specialRegisterBase = v;
            return 0;
        case 4:
            if (v > 1) return RDIError_BadValue;
            // Invalidation happens only on the change from off to on, so data held from before the
            // cache was disabled is not used again. Setting 1 while it is already on keeps the
            // held data.
            if (v && !s->memory.readAheadEnabled) InvalidateReadAhead(s);
            s->memory.readAheadEnabled = v;
            return 0;
        case 5:
            if (v) InvalidateReadAhead(s);
            return 0;
        case 6: {
            const uint32_t mc = MemoryControllerType(s);
            // Controller types 3 and 4 take 8 override bits and the others 16, including an
            // unknown type 0. So 0x1FF passes for type 1 and is refused for type 3.
            if (v > 0xFFFF || ((mc == 3 || mc == 4) && v > 0xFF)) return RDIError_BadValue;
            // The override cannot change while the manager counts such breakpoints, even to the
            // value it already has. Without a manager there is nothing to count and the check is
            // skipped.
            if (s->points.manager != nullptr && s->points.manager->CountBreakpoints(true, false) > 0)
                return RDIError_BadValue;
            s->protectionOverride = v;
            return 0;
        }
        default:
            return SetFamilyNumeric(family, v);
    }
}

// A family's listed property as text: its value's text ("Bad value" past the list).
int GetAsString(DAD_AgentState* s, uint32_t id, RDI_Word* arg2) {
    // Only family properties with texts can be read this way; the agent's own table has none, and
    // a family's plain number gives the same unknown-handle error.
    const FamilyProperty family = FindFamilyProperty(s, id);
    if (!family.HasTexts() || family.value == nullptr) return RDIError_NoSuchHandle;
    // arg2 is the place where a text pointer is stored, so it must have room for a full pointer,
    // not just an RDI word. The text stays owned by the property's table.
    auto* out = reinterpret_cast<const char**>(arg2);
    if (out == nullptr) return RDIError_BadValue;
    const std::span<const char* const> texts = family.property->texts;
    *out = *family.value < texts.size() ? texts[*family.value] : "Bad value";
    return 0;
}

// A family's listed property set by text: the first of its texts that matches, without case.
int SetAsString(DAD_AgentState* s, uint32_t id, RDI_Word* arg2) {
    const FamilyProperty family = FindFamilyProperty(s, id);
    if (!family.HasTexts() || family.value == nullptr) return RDIError_NoSuchHandle;
    // Here arg2 is the text itself, unlike in GetAsString, where it is the address of a pointer.
    const char* text = reinterpret_cast<const char*>(arg2);
    if (text == nullptr) return RDIError_BadValue;
    const std::span<const char* const> texts = family.property->texts;
    // The index of the matching text becomes the numeric value, so setting by text and by number
    // share one stored word. Without a match the value is unchanged.
    for (size_t i = 0; i < texts.size(); ++i) {
        if (strcasecmp(text, texts[i]) == 0) {
            *family.value = static_cast<uint32_t>(i);
            return 0;
        }
    }
    return RDIError_BadValue;
}

}  // namespace

int PropertyInfo(DAD_AgentState* s, RDI_ModuleHandle mh, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    const bool core = mh == MH_TARN_CORE;
    // arg1 carries the group or property id in the pointer value itself and is not dereferenced.
    // Which of the two it is depends on the code.
    const auto value1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg1));
    switch (code) {
        // Answers 0 for any module handle. Groups and descriptions below are also open to any
        // handle, while reading and setting values needs the core's handle.
        case RDIInfo_Properties:
            return 0;
        case RDIProperty_RequestGroups:
            return RequestGroups(s, core, value1, reinterpret_cast<uint8_t*>(arg2));
        case RDIProperty_RequestDescriptions:
            return RequestDescriptions(s, core, value1, reinterpret_cast<uint8_t*>(arg2));
        case RDIProperty_GetAsNumeric:
            if (!core) return RDIError_NoSuchHandle;
            return GetNumeric(s, value1, arg2);
        case RDIProperty_SetAsNumeric:
            if (!core) return RDIError_NoSuchHandle;
            return SetNumeric(s, value1, arg2);
        case RDIProperty_GetAsString:
            if (!core) return RDIError_NoSuchHandle;
            return GetAsString(s, value1, arg2);
        case RDIProperty_SetAsString:
            if (!core) return RDIError_NoSuchHandle;
            return SetAsString(s, value1, arg2);
        default:
            return RDIError_UnimplementedMessage;
    }
}

// ---------------------------------------------------------------------------
// Module lists

namespace {

// Walks the caller's array while counting modules, so one pass serves both the size query and the
// fill. With room for 1 and two modules offered through Next, written ends at 1 and counted at 2.
struct Cursor {
    RDI_ModuleDesc* out;
    uint32_t capacity;  // 0: counting only
    uint32_t written = 0;
    uint32_t counted = 0;
    // Counts the module even when it returns null, so call it exactly once per module. Null means
    // counting only or a full array, and the caller then skips the filling. A returned descriptor
    // is zeroed, so fields left unset are 0.
    RDI_ModuleDesc* Next() {
        ++counted;
        if (out == nullptr || written >= capacity) return nullptr;
        RDI_ModuleDesc* d = &out[written++];
        std::memset(d, 0, sizeof *d);
        return d;
    }
};

void DescribeCore(DAD_AgentState* s, Cursor& c) {
    const DriverListEntry* first = s->driverList;
    if (first == nullptr) return;
    const CoreCaps caps = CoreCaps::OfDriver(first);
    // Tested before Next, so a core that is not recognised is neither counted nor listed.
    if (!caps.Known()) return;
    RDI_ModuleDesc* d = c.Next();
    if (d == nullptr) return;
    ModuleDesc_SetType(d, "TARN");
    d->rdi = nullptr;
    d->handle = MH_TARN_CORE;
    const int tap = first->tap;
    const bool sdm = s->host->DebuggerSupportsSDM();
    const char* viewerName = caps.ViewerModuleName();
    // The viewer's name comes first, then the long form for a debugger with SDM support, then the
    // short one. If the long name cannot be allocated, the name stays empty from the clearing in
    // Next, but the module is still listed.
    if (viewerName != nullptr && s->host->DebuggerIsQview())
        ModuleDesc_SetShortName(d, viewerName, tap);
    else if (sdm)
        ModuleDesc_SetLongName(&s->info.longNames, d, first->name, tap);
    else
        ModuleDesc_SetShortName(d, caps.ModuleName(tap), tap);
}

// Adds the KRX devices, then the module server's modules, then the trace buffer; a full array
// therefore loses the later ones first.
void DescribeSubModules(DAD_AgentState* s, Cursor& c) {
    const DriverListEntry* first = s->driverList;
    if (first != nullptr && s->krxPresent) {
        for (const DriverListEntry* dev = first->devices; dev != nullptr; dev = dev->next) {
            if (dev->name == nullptr || strcasecmp(dev->name, "KRX") != 0) continue;
            if (RDI_ModuleDesc* d = c.Next()) {
                ModuleDesc_SetType(d, "KRX");
                // The prefix takes 5 of the 7 usable characters, so TAP 12 gives "KRX  12" whole
                // and TAP 100 is cut to "KRX  10". All KRX entries share one handle, and only the
                // name tells them apart.
                ModuleDesc_SetShortName(d, "KRX  %d", dev->tap);
                d->handle = MH_KRX;
            }
        }
    }
    const RDI_ProcVec* server = ModuleServer_Vector(s);
    if (server != nullptr && server->info != nullptr) {
        auto handle = reinterpret_cast<RDI_ModuleHandle>(ModuleServer_AgentHandle(s));
        RDI_Word count = 0;
        // The server is asked twice: first with a count of 0 and no array for its total, then with
        // the room left for the descriptors themselves.
        if (server->info(handle, RDIInfo_Modules, &count, nullptr) == 0) {
            if (c.out != nullptr && c.written < c.capacity && count > 0) {
                // With a capacity of 8, 3 written and 10 offered, the server is given room for 5.
                RDI_Word room = std::min<RDI_Word>(count, c.capacity - c.written);
                // The server fills the caller's array directly, bypassing Next, so written has to
                // be advanced by hand. The returned number is capped again, which keeps written
                // from passing the capacity whatever the server reports.
                if (server->info(handle, RDIInfo_Modules, &room, reinterpret_cast<RDI_Word*>(c.out + c.written)) == 0)
                    c.written += std::min<RDI_Word>(room, c.capacity - c.written);
            }
            // Adds the server's full total, even if only some or none of its descriptors were
            // filled in.
            c.counted += count;
        }
    }
    if (CoreCaps::OfDriver(first).HasTraceBuffer() && s->host->DebuggerSupportsTrace()) {
        if (RDI_ModuleDesc* d = c.Next()) {
            ModuleDesc_SetType(d, "VRTRACE");
            ModuleDesc_SetShortName(d, "VRTrace", 0);
            d->handle = MH_VR_TRACE;
        }
    }
}

}  // namespace

int ListModules(DAD_AgentState* s, RDI_ModuleHandle mh, RDI_ModuleDesc* out, RDI_Word* count, bool includeCore,
                bool includeSubModules) {
    if (count == nullptr) return RDIError_BadValue;
    const bool agent = reinterpret_cast<uintptr_t>(mh) == reinterpret_cast<uintptr_t>(MH_AGENT);
    // Other module handles have no modules below them: an empty list and success, not an error.
    if (!agent && mh != MH_TARN_CORE) {
        *count = 0;
        return 0;
    }
    // A *count of 0 on entry asks for the total and ignores the array; otherwise *count is the
    // capacity and comes back as the number filled. A null array with a nonzero *count therefore
    // gives 0.
    Cursor c{*count != 0 ? out : nullptr, *count};
    if (includeCore) DescribeCore(s, c);
    if (includeSubModules) DescribeSubModules(s, c);
    *count = c.capacity != 0 ? c.written : c.counted;
    return 0;
}

int ModuleListInfo(DAD_AgentState* s, RDI_ModuleHandle mh, unsigned code, RDI_Word* count, RDI_ModuleDesc* out) {
    if (count == nullptr) return RDIError_BadValue;
    // This code lists the whole tree in one call. The other codes list one level: the core under
    // the agent, and the submodules under the core.
    if (code == RDIInfo_Modules) return ListModules(s, mh, out, count, true, true);
    if (reinterpret_cast<uintptr_t>(mh) == reinterpret_cast<uintptr_t>(MH_AGENT))
        return ListModules(s, mh, out, count, true, false);
    if (mh == MH_TARN_CORE) return ListModules(s, mh, out, count, false, true);
    *count = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// The module server's view of the core

namespace {

// Translates the mode field in bits 11 to 14 of the sequence's flags into the driver's mode code.
// Flags 0x1000 hold field 2 and give 1; a field not listed, such as 0 or 4, gives 17.
uint32_t ModeCode(uint32_t flags) {
    switch ((flags >> 11) & 0xF) {
        case 1:
            return 16;
        case 2:
            return 1;
        case 3:
            return 0;
        case 5:
            return 3;
        case 6:
            return 2;
        default:
            return 17;
    }
}

// Tests bits 31 to 24 and bit 4, so 0xEE010F10 matches and 0xEE010E00 does not. The top four bits
// must be 0xE, which leaves out transfers under another condition.
bool IsRegisterTransfer(uint32_t i) { return (i & 0xFF000010u) == 0xEE000010u; }
// Bit 20, the direction, is outside the mask, so reads (0xEC5...) and writes (0xEC4...) both
// match.
bool IsTwoRegisterTransfer(uint32_t i) { return (i & 0xFFE00000u) == 0xEC400000u; }

// The one coprocessor transfer of the sequence that the driver may do by itself; 133 when
// there is none the driver could take.
int FindTransfer(const DAD_AgentState* s, const CodeSequence& q, uint32_t* instruction) {
    const uint32_t n = q.instructionCount;
    if (n == 0 || q.instructions == nullptr) return kCannotRun;
    if (n == 1) {
        *instruction = q.instructions[0];
        return IsRegisterTransfer(*instruction) || IsTwoRegisterTransfer(*instruction) ? 0 : kCannotRun;
    }
    if (!CoreCaps::Of(s).HandlerMakesTransfers()) {
        // Two transfers of this form, both on coprocessor 11, are treated as one; the second is
        // the instruction handed to the driver.
        if (n == 2 && (q.instructions[0] & 0xFF000FF0u) == 0xEE000B10u &&
            (q.instructions[1] & 0xFF000FF0u) == 0xEE000B10u) {
            *instruction = q.instructions[1];
            return 0;
        }
        return kCannotRun;
    }
    if (n > 20) return kCannotRun;
    int found = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = q.instructions[k];
        // Transfers on coprocessors 14 and 15 are not counted here. Exactly one other transfer
        // must remain, and it then stands for the whole sequence; with none or two the result is
        // 133.
        if ((IsRegisterTransfer(i) || IsTwoRegisterTransfer(i)) && ((i >> 8) & 0xF) < 14) {
            *instruction = i;
            ++found;
        }
    }
    return found == 1 ? 0 : kCannotRun;
}

// Whether the instruction writes a coprocessor register from one of the sequence's inputs.
bool WritesFromInput(const CodeSequence& q, uint32_t i) {
    // Bit 20 clear means a write, and bits 15 to 12 name the source register, which must be one
    // loaded from an input. 0xEE011F10 uses register 1, so it needs at least two inputs.
    return IsRegisterTransfer(i) && (i & (1u << 20)) == 0 && ((i >> 12) & 0xF) < q.inputCount;
}

// On a core whose handler makes transfers, a sequence of coprocessor register writes only, each from one of its inputs
// (the address and control writes of a data breakpoint unit), is that many driver transfers in order: the driver
// reaches the registers through its debug handler, which keeps the program's registers. 0 done, 43 not so (run the code
// instead), or a mapped failure.
int WritesThroughDriver(DAD_AgentState* s, const CodeSequence& q) {
    const uint32_t n = q.instructionCount;
    if (!CoreCaps::Of(s).HandlerMakesTransfers() || q.outputCount != 0 || q.inputs == nullptr) return kRunAsCode;
    if (!DriverOf(s).Open()) return kRunAsCode;
    // The whole sequence is checked before the first write, so one unsuitable instruction sends it
    // to run as code with nothing written yet.
    for (uint32_t k = 0; k < n; ++k)
        if (!WritesFromInput(q, q.instructions[k])) return kRunAsCode;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = q.instructions[k];
        // For 0xEE011F10 this gives coprocessor 15 and register 1; the selectors are 0x10 and 0x01
        // and the value comes from inputs[1].
        const uint32_t cp = (i >> 8) & 0xF, reg = (i >> 16) & 0xF;
        const int st = DriverOf(s)
                           .WriteCPRegister(cp, reg, ModeCode(q.flags), static_cast<uint8_t>(i),
                                            static_cast<uint8_t>(i >> 16), 2, &q.inputs[(i >> 12) & 0xF])
                           .Code(kRunAsCode);
        if (st == StatusCode(DriverStatus::kCoprocessorUnreachable)) return kRunAsCode;
        if (st) return DAD_MapDriverFailure(s, st);
    }
    return 0;
}

// 0 done, 43 not through the driver (run the code instead), or a mapped failure. A sequence of
// several instructions with no transfer the driver could take (the three writes of a breakpoint
// unit) runs as code, unless the driver can take each of them (WritesThroughDriver).
int TransferThroughDriver(DAD_AgentState* s, const CodeSequence& q) {
    uint32_t i = 0;
    // A single instruction that is no transfer ends with 133, and ExecuteCodeSequence returns that
    // without running code. A longer sequence gets 43 from WritesThroughDriver when it does not
    // fit, and is then run as code.
    if (int st = FindTransfer(s, q, &i)) return q.instructionCount > 1 ? WritesThroughDriver(s, q) : st;
    const bool read = (i & (1u << 20)) != 0;
    // A read must have one or two outputs and no inputs, a write the reverse. A mismatch gives
    // 133, not 43, so the sequence is not tried as code either.
    if (read ? (q.outputs == nullptr || q.inputCount != 0 || q.outputCount < 1 || q.outputCount > 2)
             : (q.inputs == nullptr || q.outputCount != 0 || q.inputCount < 1 || q.inputCount > 2))
        return kCannotRun;
    const DriverOps driver = DriverOf(s);
    if (!driver.Open()) return StatusCode(DriverStatus::kCoprocessorUnreachable);
    const bool two = IsTwoRegisterTransfer(i);
    const uint32_t cp = (i >> 8) & 0xF;
    // The two-register form has its register in the low four bits: 0xEC510F02 is a read of
    // coprocessor 15, register 2, with selectors 0x02 and 0. The single form 0xEE110F10 gives
    // register 1 with selectors 0x10 and 0x11, the direction bit included.
    const uint32_t reg = two ? (i & 0xF) : (i >> 16) & 0xF;
    const uint8_t sel1 = static_cast<uint8_t>(i & 0xFF);
    const uint8_t sel2 = two ? 0 : static_cast<uint8_t>((i >> 16) & 0xFF);
    const int st = (read ? driver.ReadCPRegister(cp, reg, ModeCode(q.flags), sel1, sel2, 2, q.outputs)
                         : driver.WriteCPRegister(cp, reg, ModeCode(q.flags), sel1, sel2, 2, q.inputs))
                       .Code(kRunAsCode);
    // 43 is passed on unmapped, because ExecuteCodeSequence compares against exactly this value to
    // choose running the code.
    if (st == StatusCode(DriverStatus::kCoprocessorUnreachable))
        return StatusCode(DriverStatus::kCoprocessorUnreachable);
    return DAD_MapDriverFailure(s, st);
}

int RunSequenceCode(DAD_AgentState* s, const CodeSequence& q) {
    const uint32_t n = q.instructionCount;
    // The code and the word of its breakpoint fit the code area.
    if (n == 0 || uint64_t{n} * 4 + 4 > kCodeAreaBytes || q.instructions == nullptr) return kCannotRun;
    if ((q.inputCount > 0 && q.inputs == nullptr) || (q.outputCount > 0 && q.outputs == nullptr))
        return RDIError_BadValue;
    const int supervisor = q.processorMode != 16 ? 1 : 0;
    // With flag bit 0 set, values travel in registers, at most four each way, and no data block is
    // needed. Three inputs give the mask 0x7, two outputs 0x3 and none 0.
    if (q.flags & 1) {
        if (q.inputCount > 4 || q.outputCount > 4) return kTooMany;
        if (int st = SaveCodeArea(s, n * 4)) return st;
        const uint32_t inMask = (1u << q.inputCount) - 1, outMask = (1u << q.outputCount) - 1;
        return RunCodeSequence(s, n, q.instructions, supervisor, inMask, outMask, q.inputs, q.outputs, 0, nullptr);
    }
    // Otherwise values travel in memory behind the code: n instructions, one word for the
    // breakpoint, the inputs, then the outputs. Three instructions, two inputs and one output take
    // 7 words, with inputs at offset 16 and the output at offset 24.
    if (q.inputCount + q.outputCount > 8) return kTooMany;
    const uint32_t words = q.inputCount + n + q.outputCount + 1;
    if (words * 4 > kCodeAreaBytes) return kTooMany;
    // The area is saved over its full length, data block included, before the inputs are written
    // into it.
    if (int st = SaveCodeArea(s, words * 4)) return st;
    const uint32_t inputsAt = s->memory.codeAreaAddress + n * 4 + 4;
    if (q.inputCount > 0) {
        unsigned bytes = q.inputCount * 4;
        if (int st = Write(s, q.inputs, inputsAt, &bytes, 3, false, kAccessModeAgent)) return st;
    }
    // The code receives the address of its inputs in r0 and of its outputs in r1. The out mask 0x2
    // brings back r1 alone, as the code may have changed it.
    const uint32_t regs[2] = {inputsAt, inputsAt + q.inputCount * 4};
    uint32_t r1 = 0;
    // Inputs and outputs come back in one read of the area after the code (before the area is
    // given back).
    uint32_t window[kCodeAreaBytes / 4] = {};
    const uint32_t windowBytes = (q.inputCount + q.outputCount) * 4;
    if (int st = RunCodeSequence(s, n, q.instructions, supervisor, 0x3, 0x2, regs, &r1, windowBytes, window)) return st;
    for (uint32_t k = 0; k < q.outputCount; ++k) {
        // Computed in 64 bits so that an r1 near the top of the address space cannot wrap round
        // into the window. With two inputs and r1 unchanged, output 0 is at inputsAt + 8 and is
        // taken from window[2].
        const uint64_t at = uint64_t{r1} + 4 * k;
        if (at >= inputsAt && at + 4 <= uint64_t{inputsAt} + windowBytes) {
            q.outputs[k] = window[(at - inputsAt) / 4];
        } else {
            // The code moved r1 out of the agent's area: the outputs are read where it points.
            unsigned bytes = 4;
            if (int st = Read(s, static_cast<uint32_t>(at), &q.outputs[k], &bytes, 3, false, kAccessModeAgent))
                return st;
        }
    }
    return 0;
}

// Picks the route for one sequence: debug cell registers through the point manager, suitable
// coprocessor transfers through the driver, and the rest as code run on the core.
int ExecuteCodeSequence(DAD_AgentState* s, const CodeSequence* seq) {
    if (seq == nullptr) return RDIError_BadValue;
    const CodeSequence& q = *seq;
    if (q.accessKind == 4) {
        if (!CoreCaps::Of(s).HasDebugCell()) return kCannotRun;
        if (q.instructionCount < 1 || q.instructions == nullptr || s->points.manager == nullptr) return kCannotRun;
        // For this kind the first word is a register request and not an instruction: bits 0 to 5
        // are the register and bit 6 asks for a write. 0x45 writes register 5 from inputs[0], and
        // 0x05 reads it into the outputs.
        const uint32_t reg = q.instructions[0] & 0x3F;
        if (q.instructions[0] & 0x40) {
            if (q.inputCount < 1 || q.inputs == nullptr) return RDIError_BadValue;
            wpbp::PointManager& m = *s->points.manager;
            const bool running = s->exec.coreRunning != 0;
            return DAD_RdiFailure(
                s, wpbp::RunAsking(m, [&] { return m.WriteStopgateRegister(reg, q.inputs[0], running); }));
        }
        if (q.outputCount < 1 || q.outputs == nullptr) return RDIError_BadValue;
        return DAD_RdiFailure(s, s->points.manager->ReadStopgateRegister(reg, q.outputs));
    }
    if (q.coprocessorKind == 3) return kCannotRun;
    if (q.accessKind != 0 && q.accessKind != 2) return kUnknownAccess;
    if (q.reserved[0] != 0) return kTooMany;
    // Only these two kinds try the driver first, and only 43 goes on to running the code. Success,
    // 133 and mapped failures are returned at once.
    if (q.coprocessorKind == 0 || q.coprocessorKind == 1) {
        int st = TransferThroughDriver(s, q);
        if (st != kRunAsCode) return st;
    }
    int st = RunSequenceCode(s, q);
    if (st == 0) return 0;
    // After a failed run the target's own status, when it has one, is reported in place of the
    // general failure, as it says more about the cause.
    if (int target = DAD_TargetStatus(s)) return target;
    return st;
}

}  // namespace

int TarnForSDM_RDI_infoproc(DAD_AgentState* s, RDI_ModuleHandle, unsigned code, RDI_Word* arg1, RDI_Word* arg2) {
    if (s == nullptr) return RDIError_NoSuchHandle;
    switch (code) {
        case RDIInfo_ChipRevision:
            // The revision is answered as all ones without asking the driver, so a caller passing
            // only arg1 succeeds even with no driver open.
            if (arg1 != nullptr) *arg1 = 0xFFFFFFFFu;
            if (arg2 != nullptr) {
                if (!HasDriver(s)) return RDIError_UnimplementedMessage;
                char name[kChipTypeNameBytes] = {};
                uint32_t cell = 0;
                // The driver stores its answer straight into arg2; the name and the cell are
                // needed for the call but are dropped afterwards.
                if (int st = DriverOf(s).GetChipType(name, arg2, &cell).Rdi(RDIError_UnimplementedMessage)) return st;
            }
            return 0;
        // Success here tells the module server that code sequences may be sent; whether a given
        // one can run is decided at execution.
        case RDICodeSequence_Query:
            return 0;
        case RDICodeSequence_Execute:
            return ExecuteCodeSequence(s, reinterpret_cast<const CodeSequence*>(arg1));
        default:
            return RDIError_UnimplementedMessage;
    }
}
