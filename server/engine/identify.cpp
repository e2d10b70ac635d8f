/*
 * Turns a JTAG identity code into a device name, a manufacturer name and two numbers for the
 * caller, one saying whether the device is known and one limiting its clock. IdentifyDevice hands
 * the work to an installed identifier or, without one, to IdentifyDeviceBuiltIn, which decodes the
 * code and looks its part number up in kDeviceTable. Most entries give the name at once; the rest
 * name a probe that scans or halts the core and tells the variants apart by what it reads. The
 * probes share the engine's scan length, offset and no-clock setting, so the order of their calls
 * matters, and the scan caches are invalidated before the record is filled.
 */
#include "server/engine/identify.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "server/engine/engine.h"
#include "server/engine/hw_interface.h"
#include "server/engine/probes.h"
#include "server/engine/resets.h"

namespace engine {
namespace {

// What must hold besides the part number for an entry to match. The two version ranges complement
// each other, as do kMaker and kNotMaker with the same code, so one part number can have two
// entries without both matching.
enum class Cond : uint8_t {
    kAny,
    kVersion0To1,
    kVersion2To15,
    kMaker,     // manufacturer == code
    kNotMaker,  // manufacturer != code
};

// Which routine finds the name when the part number alone can't. kNone means the entry's own name
// is used; the three implementer values all go to ProbeImplementer, which picks a different pair
// of names for each.
enum class Probe : uint8_t {
    kNone,
    kImplementer1,  // Tarn611 / Tarn614
    kImplementer2,  // Tarn615 / Tarn616
    kImplementer3,  // Tarn612 / Tarn613
    kShared511,     // Tarn511 / Tarn513 / Tarn514
    kGenericCore,   // part 0xF0F0
};

// One rule of the device table. For an entry with a probe, name, known and limit are not read: the
// probe supplies the name and the known flag, and the clock limit stays 0.
struct Entry {
    uint16_t part;
    const char* name;
    Cond cond;
    uint16_t code;  // manufacturer code of kMaker / kNotMaker
    // Passed on unchanged through IdentifyDevice's `known`. An entry with 0 still gives the device
    // its name.
    uint8_t known;
    // Passed on unchanged through `clockLimit`; 0 is also what a device without a table entry
    // gets.
    uint8_t limit;
    Probe probe;
};

// Entry that matches on the part number alone. E(0x3271, "Tarn327", 1, 1) reports known 1 and
// limit 1, while E(0x3270, "Tarn327") takes the defaults, known 1 and limit 0.
constexpr Entry E(uint16_t part, const char* name, uint8_t known = 1, uint8_t limit = 0) {
    return {part, name, Cond::kAny, 0, known, limit, Probe::kNone};
}
// Entry with a condition. `code` matters for kMaker and kNotMaker only, so the version entries
// pass 0; `known` has no default and must be chosen for each entry.
constexpr Entry EC(uint16_t part, const char* name, Cond cond, uint16_t code, uint8_t known, uint8_t limit = 0) {
    return {part, name, cond, code, known, limit, Probe::kNone};
}
// Entry whose name comes from a probe. The empty name is a filler that IdentifyDeviceBuiltIn
// doesn't read.
constexpr Entry EP(uint16_t part, Probe probe, Cond cond = Cond::kAny, uint16_t code = 0) {
    return {part, "", cond, code, 1, 0, probe};
}

// The device table: one entry per part number, in the order of the identification rules. A part
// number listed twice carries complementary conditions.
constexpr Entry kDeviceTable[] = {
    E(0x7100, "KalmN"),
    E(0x2110, "Tarn211"),
    E(0x2111, "Tarn211"),
    E(0x2120, "Tarn212"),
    E(0x2121, "Tarn212"),
    EC(0x7200, "KalmQ", Cond::kVersion0To1, 0, 1),
    EC(0x7200, "KalmQ2", Cond::kVersion2To15, 0, 1),
    E(0x7300, "KalmP"),
    E(0x7301, "KalmP"),
    E(0x2140, "Tarn214"),
    E(0x2141, "Tarn214"),
    E(0x2160, "Tarn216"),
    E(0x3130, "Tarn313"),
    E(kPartTarn316, "Tarn316"),
    E(0x3140, "Tarn314"),
    E(0x3150, "Tarn315"),
    E(0x3120, "Tarn312"),
    E(0x3121, "Tarn312"),
    E(0x1010, "Tarn101"),
    E(0x4110, "Tarn411"),
    E(0x3260, "Tarn326"),
    E(0x3261, "Tarn326"),
    E(0x3262, "Tarn326"),
    E(0x3263, "Tarn326"),
    E(0x3170, "Tarn317"),
    E(0x3180, "Tarn318"),
    E(0x3210, "Tarn321"),
    E(0x5310, "Tarn531"),
    E(kPartTarn512, "Tarn512"),
    E(0x5140, "Tarn514"),
    E(0x5141, "Tarn514"),
    E(0x5170, "Tarn517"),
    E(0x5171, "Tarn517"),
    E(0x5172, "Tarn517"),
    E(0x5173, "Tarn517"),
    E(0x5210, "Tarn521"),
    EC(0x5130, "Tarn513", Cond::kMaker, kVantorMakerCode, 0),
    EP(0x6110, Probe::kImplementer1, Cond::kNotMaker, kMossopMakerCode),
    EP(0x6150, Probe::kImplementer2),
    EP(0x6151, Probe::kImplementer2),
    EP(0x6120, Probe::kImplementer3),
    E(0x0BA0, "BorA"),
    E(0x0BB0, "BorB"),
    E(0x3270, "Tarn327"),
    E(0x3271, "Tarn327", 1, 1),
    E(0x5220, "Tarn522", 1, 1),
    E(0x5221, "Tarn522", 1, 1),
    E(0x5290, "Tarn529", 1, 1),
    E(0x5190, "Tarn519", 1, 1),
    E(0x5191, "Tarn519", 1, 1),
    E(0x5260, "Tarn526", 1, 1),
    E(0x5261, "Tarn526", 1, 1),
    E(0x5280, "Tarn528", 1, 1),
    E(0x3220, "Tarn322"),
    E(0x6170, "Tarn617", 1, 1),
    E(0x6171, "Tarn617", 1, 1),
    E(0x3230, "Tarn323", 1, 1),
    E(0x5300, "Tarn530", 1, 1),
    E(0x5301, "Tarn530", 1, 1),
    E(0x8120, "Tarn812", 1, 1),
    E(0x8130, "Tarn813", 1, 1),
    E(0x7400, "KalmJ"),
    E(0x3110, "Tarn311"),
    E(0x2150, "Tarn215"),
    E(0x7500, "KalmP1"),
    EC(0xA100, "Vireo-Alder", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA200, "Vireo-Birch", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA300, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA301, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA302, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA303, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA304, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA305, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA306, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA307, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA308, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA309, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA30A, "Vireo-Cedar", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA400, "Vireo-Damson", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA401, "Vireo-Damson", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA500, "Vireo-Elm", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA600, "Vireo-Fir", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA700, "Vireo-Gean", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA800, "Vireo-Hazel", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA801, "Vireo-Hazel", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA802, "Vireo-Hazel", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA803, "Vireo-Hazel", Cond::kMaker, kVireoMakerCode, 1),
    EC(0xA900, "Harrow", Cond::kMaker, kVireoMakerCode, 0),
    EC(0xAA00, "Oriel", Cond::kMaker, kOrielMakerCode, 0),
    E(0xB263, "Tarn526_BS3", 0),
    E(0xB266, "Tarn526_BS6", 0),
    E(0xB262, "Tarn526_BS2", 0),
    E(0xB192, "Tarn519_BS2", 0),
    E(kPartKRXBUF, "KRXBUF", 0),
    E(0x0D10, "TarnTAP-A", 0),
    E(0x0D11, "TarnTAP-B", 0),
    E(0x0D12, "TarnTAP-C", 0),
    E(0x0D13, "TarnTAP-D", 0),
    E(0x0E10, "TarnFLASH", 0),
    E(0xD600, "Dorrit", 0),
    E(0xD601, "Dorrit", 0),
    E(0xD700, "Bodkin", 0),
    E(0xD701, "Bodkin", 0),
    E(0xD800, "Quarle", 0),
    E(0xD441, "Pellam41", 0),
    E(0xD442, "Pellam42", 0),
    E(0xD443, "Pellam43", 0),
    E(0xD031, "Rindle31", 0),
    E(0xD032, "Rindle32", 0),
    E(0xD033, "Rindle33", 0),
    EC(0xD551, "Mossop51", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD553, "Mossop53", Cond::kMaker, kMossopMakerCode, 0),
    EC(0x6110, "Mossop52", Cond::kMaker, kMossopMakerCode, 1),
    EC(0xD061, "Rindle61", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD062, "Rindle62", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD063, "Rindle63", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD064, "Rindle64", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD065, "Rindle65", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD066, "Rindle66", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD121, "Tovey21", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD122, "Tovey22", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD123, "Tovey23", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD124, "Tovey24", Cond::kMaker, kMossopMakerCode, 0),
    EC(0xD125, "Tovey25", Cond::kMaker, kMossopMakerCode, 0),
    E(0xD211, "Brisk11", 0),
    E(0xD212, "Brisk12", 0),
    E(0xD213, "Brisk13", 0),
    E(0xD214, "Brisk14", 0),
    E(0xD215, "Brisk15", 0),
    E(0xD361, "Cadge61", 0),
    E(0xD362, "Cadge62", 0),
    E(0xD363, "Cadge63", 0),
    E(0xD364, "Cadge64", 0),
    E(0xD365, "Cadge65", 0),
    E(0xD366, "Cadge66", 0),
    E(0xD367, "Cadge67", 0),
    E(0xD368, "Cadge68", 0),
    E(0xD369, "Cadge69", 0),
    E(0xD370, "Cadge70", 0),
    E(0xE017, "Hollin17", 0),
    E(0xE021, "Hollin21", 0),
    E(0xE022, "Hollin22", 0),
    E(0xE023, "Hollin23", 0),
    E(0xE040, "Hollin40", 0),
    E(0xE051, "Hollin51", 0),
    E(0xE052, "Hollin52", 0),
    E(0xE136, "Wenlow36", 0),
    E(0xE181, "Wenlow81", 0),
    E(0xE182, "Wenlow82", 0),
    E(0xE183, "Wenlow83", 0),
    // The part numbers that only the probes can name.
    EP(kPartShared511, Probe::kShared511),
    EP(kPartGenericCore, Probe::kGenericCore),
};

// JEP106 manufacturer names, banks 1 to 3 (index = identity code - 1).
const char* const kBank1[] = {
    "AMD",
    "AMI",
    "Fairchild",
    "Fujitsu",
    "GTE",
    "Harris",
    "Hitachi",
    "Inmos",
    "Intel",
    "I.T.T.",
    "Intersil",
    "Monolithic Memories",
    "Mostek",
    "Freescale (Motorola)",
    "National",
    "NEC",
    "RCA",
    "Raytheon",
    "Conexant (Rockwell)",
    "Seeq",
    "NXP (Philips)",
    "Synertek",
    "Texas Instruments",
    "Kioxia Corporation",
    "Xicor",
    "Zilog",
    "Eurotechnique",
    "Mitsubishi",
    "Lucent (AT&T)",
    "Exel",
    "Atmel",
    "STMicroelectronics",
    "Lattice Semi.",
    "NCR",
    "Wafer Scale Integration",
    "IBM",
    "Tristar",
    "Visic",
    "Intl. CMOS Technology",
    "SSSI",
    "Microchip Technology",
    "Ricoh Ltd",
    "VLSI",
    "Micron Technology",
    "SK Hynix",
    "OKI Semiconductor",
    "ACTEL",
    "Sharp",
    "Catalyst",
    "Panasonic",
    "IDT",
    "Cypress",
    "DEC",
    "LSI Logic",
    "Zarlink (Plessey)",
    "UTMC",
    "Thinking Machine",
    "Thomson CSF",
    "Integrated CMOS (Vertex)",
    "Honeywell",
    "Tektronix",
    "Oracle Corporation",
    "Silicon Storage Technology",
    "ProMos/Mosel Vitelic",
    "Infineon (Siemens)",
    "Macronix",
    "Xerox",
    "Plus Logic",
    "Western Digital Technologies Inc",
    "Elan Circuit Tech.",
    "European Silicon Str.",
    "Apple Computer",
    "Xilinx",
    "Compaq",
    "Protocol Engines",
    "SCI",
    "ABLIC",
    "Samsung",
    "I3 Design System",
    "Klic",
    "Crosspoint Solutions",
    "Alliance Memory Inc",
    "Tandem",
    "Hewlett-Packard",
    "Integrated Silicon Solutions",
    "Brooktree",
    "New Media",
    "MHS Electronic",
    "Performance Semi.",
    "Winbond Electronic",
    "Kawasaki Steel",
    "Bright Micro",
    "TECMAR",
    "Exar",
    "PCMCIA",
    "LG Semi (Goldstar)",
    "Northern Telecom",
    "Sanyo",
    "Array Microsystems",
    "Crystal Semiconductor",
    "Analog Devices",
    "PMC-Sierra",
    "Asparix",
    "Convex Computer",
    "Quality Semiconductor",
    "Nimbus Technology",
    "Transwitch",
    "Micronas (ITT Intermetall)",
    "Cannon",
    "Altera",
    "NEXCOM",
    "Qualcomm",
    "Sony",
    "Cray Research",
    "AMS(Austria Micro)",
    "Vitesse",
    "Aster Electronics",
    "Bay Networks (Synoptic)",
    "Zentrum/ZMD",
    "TRW",
    "Thesys",
    "Solbourne Computer",
    "Allied-Signal",
    "Dialog Semiconductor",
    "Media Vision",
    "Numonyx Corporation",
};

// Position is meaning here: manufacturer code 0xA0 splits into bank 1 and code 0x20, which is
// kBank2[31]. An inserted or dropped line would rename every manufacturer after it.
const char* const kBank2[] = {
    "Cirrus Logic",
    "National Instruments",
    "ILC Data Device",
    "Alcatel Mietec",
    "Micro Linear",
    "Univ. of NC",
    "JTAG Technologies",
    "BAE Systems (Loral)",
    "Nchip",
    "Galileo Tech",
    "Bestlink Systems",
    "Graychip",
    "GENNUM",
    "Imagination Technologies Limited",
    "Robert Bosch",
    "Chip Express",
    "DATARAM",
    "United Microelectronics Corp",
    "TCSI",
    "Smart Modular",
    "Hughes Aircraft",
    "Lanstar Semiconductor",
    "Qlogic",
    "Kingston",
    "Music Semi",
    "Ericsson Components",
    "SpaSE",
    "Eon Silicon Devices",
    "Integrated Silicon Solution (ISSI)",
    "DoD",
    "Integ. Memories Tech.",
    "Corollary Inc",
    "Dallas Semiconductor",
    "Omnivision",
    "EIV(Switzerland)",
    "Novatel Wireless",
    "Zarlink (Mitel)",
    "Clearpoint",
    "Cabletron",
    "STEC (Silicon Tech)",
    "Vanguard",
    "Hagiwara Sys-Com",
    "Vantis",
    "Celestica",
    "Century",
    "Hal Computers",
    "Rohm Company Ltd",
    "Juniper Networks",
    "Libit Signal Processing",
    "Mushkin Enhanced Memory",
    "Tundra Semiconductor",
    "Adaptec Inc",
    "LightSpeed Semi.",
    "ZSP Corp",
    "AMIC Technology",
    "Adobe Systems",
    "Dynachip",
    "PNY Technologies, Inc.",
    "Newport Digital",
    "MMC Networks",
    "T Square",
    "Seiko Epson",
    "Broadcom",
    "Viking Components",
    "V3 Semiconductor",
    "Flextronics (Orbit Semiconductor)",
    "Suwa Electronics",
    "Transmeta",
    "Micron CMS",
    "American Computer & Digital Components Inc",
    "Enhance 3000 Inc",
    "Tower Semiconductor",
    "CPU Design",
    "Price Point",
    "Maxim Integrated Product",
    "Tellabs",
    "Centaur Technology",
    "Unigen Corporation",
    "Transcend Information",
    "Memory Card Technology",
    "CKD Corporation Ltd",
    "Capital Instruments, Inc",
    "Aica Kogyo, Ltd",
    "Linvex Technology",
    "MSC Vertriebs GmbH",
    "AKM Company, Ltd",
    "Dynamem, Inc",
    "NERA ASA",
    "GSI Technology",
    "Dane-Elec (C Memory)",
    "Acorn Computers",
    "Lara Technology",
    "Oak Technology, Inc",
    "Itec Memory",
    "Tanisys Technology",
    "Truevision",
    "Wintec Industries",
    "Super PC Memory",
    "MGV Memory",
    "Galvantech",
    "Gadzoox Networks",
    "Multi Dimensional Cons.",
    "GateField",
    "Integrated Memory System",
    "Triscend",
    "XaQti",
    "Goldenram",
    "Clear Logic",
    "Cimaron Communications",
    "Nippon Steel Semi. Corp",
    "Advantage Memory",
    "AMCC",
    "LeCroy",
    "Yamaha Corporation",
    "Digital Microwave",
    "NetLogic Microsystems",
    "MIMOS Semiconductor",
    "Advanced Fibre",
    "BF Goodrich Data.",
    "Epigram",
    "Acbel Polytech Inc",
    "Apacer Technology",
    "Admor Memory",
    "FOXCONN",
    "Quadratics Superconductor",
    "3COM",
};

// Stops at code 0x55, so ManufacturerName needs a tighter bound for this bank than for the two
// full ones.
const char* const kBank3[] = {
    "Camintonn Corporation",
    "ISOA Incorporated",
    "Agate Semiconductor",
    "ADMtek Incorporated",
    "HYPERTEC",
    "Adhoc Technologies",
    "MOSAID Technologies",
    "Ardent Technologies",
    "Switchcore",
    "Cisco Systems, Inc.",
    "Allayer Technologies",
    "WorkX AG (Wichman)",
    "Oasis Semiconductor, Inc.",
    "Novanet Semiconductor",
    "E-M Solutions",
    "Power General",
    "Advanced Hardware Arch.",
    "Inova Semiconductors GmbH",
    "Telocity",
    "Delkin Devices",
    "Symagery Microsystems",
    "C-Port Corporation",
    "SiberCore Technologies",
    "Southland Microsystems",
    "Malleable Technologies",
    "Kendin Communications",
    "Great Technology Microcomputer",
    "Sanmina Corporation",
    "HADCO Corporation",
    "Corsair",
    "Actrans System Inc.",
    "ALPHA Technologies",
    "Silicon Laboratories, Inc. (Cygnal)",
    "Artesyn Technologies",
    "Align Manufacturing",
    "Peregrine Semiconductor",
    "Chameleon Systems",
    "Aplus Flash Technology",
    "MIPS Technologies",
    "Chrysalis ITS",
    "ADTEC Corporation",
    "Kentron Technologies",
    "Win Technologies",
    "Tezzaron Semiconductor",
    "Extreme Packet Devices",
    "RF Micro Devices",
    "Siemens AG",
    "Sarnoff Corporation",
    "Itautec SA",
    "Radiata Inc.",
    "Benchmark Elect. (AVEX)",
    "Legend",
    "SpecTek Incorporated",
    "Hi/fn",
    "Enikia Incorporated",
    "SwitchOn Networks",
    "AANetcom Incorporated",
    "Micro Memory Bank",
    "ESS Technology",
    "Virata Corporation",
    "Excess Bandwidth",
    "West Bay Semiconductor",
    "DSP Group",
    "Newport Communications",
    "Chip2Chip Incorporated",
    "Phobos Corporation",
    "Intellitech Corporation",
    "Nordic VLSI ASA",
    "Ishoni Networks",
    "Silicon Spice",
    "Alchemy Semiconductor",
    "Agilent Technologies",
    "Centillium Communications",
    "W.L. Gore",
    "HanBit Electronics",
    "GlobeSpan",
    "Element 14",
    "Pycon",
    "Saifun Semiconductors",
    "Sibyte, Incorporated",
    "MetaLink Technologies",
    "Feiya Technology",
    "I & C Technology",
    "Shikatronics",
    "Elektrobit",
};

// ManufacturerName indexes with code - 1 for codes up to 0x7E, so 126 names are needed to stay
// inside the array. The count also catches a forgotten comma, which would silently join two
// neighbouring strings into one.
static_assert(sizeof kBank1 / sizeof kBank1[0] == 0x7E, "bank 1 has codes 0x01-0x7E");
static_assert(sizeof kBank2 / sizeof kBank2[0] == 0x7E, "bank 2 has codes 0x01-0x7E");
// The same 0x55 stands as a literal in ManufacturerName; the two must change together when names
// are added.
static_assert(sizeof kBank3 / sizeof kBank3[0] == 0x55, "bank 3 is named up to code 0x55");

// Copies into a fixed field of the record, cutting text that is too long. `dst` must have room for
// kDeviceNameBytes bytes, since strncpy fills the unused rest with zeros.
void SetText(char* dst, const std::string& text) {
    std::strncpy(dst, text.c_str(), kDeviceNameBytes - 1);
    // strncpy writes no terminator when the text is as long as the limit or longer, so the last
    // byte is set here in every case.
    dst[kDeviceNameBytes - 1] = '\0';
}

bool CondHolds(const Entry& e, uint16_t manufacturer, uint8_t version) {
    switch (e.cond) {
        case Cond::kAny:
            return true;
        case Cond::kVersion0To1:
            return version <= 1;
        // The version field of a JTAG identity code has four bits, so the upper bound of 15 needs
        // no test.
        case Cond::kVersion2To15:
            return version >= 2;
        case Cond::kMaker:
            return manufacturer == e.code;
        case Cond::kNotMaker:
            return manufacturer != e.code;
    }
    // Reached only by a value outside the enumeration; such an entry doesn't match.
    return false;
}

// Returns the first entry whose part number and condition both fit, or null. `listed` tells the
// two kinds of null apart: part 0x5130 from a maker other than kVantorMakerCode is listed but
// unmatched, and the caller then answers "UNKNOWN" without trying the boundary-scan names.
const Entry* FindEntry(uint16_t part, uint16_t manufacturer, uint8_t version, bool* listed) {
    *listed = false;
    for (const Entry& e : kDeviceTable) {
        if (e.part != part) continue;
        *listed = true;
        // A failed condition doesn't end the search, because the matching entry may come later.
        // Part 0x7200 with version 3 fails at "KalmQ" and is found at "KalmQ2".
        if (CondHolds(e, manufacturer, version)) return &e;
    }
    return nullptr;
}

// SelectChain puts this instruction in the IR before it scans the chain number, and kInstrIntest
// after it.
constexpr uint32_t kInstrScanN = 2;
constexpr uint32_t kInstrIntest = 12;

// Selects a numbered scan chain of the TAP through a select register of `selectLength` bits and
// leaves INTEST in its IR, with the scan parameters set for a register of `registerLength` bits.
void SelectChain(Engine& eng, int tap, int total, int n, uint32_t chain, int selectLength, int registerLength) {
    // The addressed register plus one bit for each of the other n - 1 TAPs, which fits the one-bit
    // bypass register of JTAG. With three TAPs and a 5-bit select register the scan is 3 + 5 - 1 =
    // 7 bits long.
    SetScanLength(eng, n + selectLength - 1);
    // With one-bit registers in the other TAPs, the TAP's index is also the bit offset of its
    // register within the scan.
    SetScanOffset(eng, tap);
    // Stays at 1 when the function returns, so a caller that needs 0 has to set it after selecting
    // the chain, not before.
    SetNoClock(eng, 1);
    SelectTAPInstruction(eng, tap, kInstrScanN, total, 0);
    LoadThenScan(eng, chain);
    SelectTAPInstruction(eng, tap, kInstrIntest, total, 0);
    // Must come after the chain number has been scanned, which needed the select register's
    // length. From here on scans fit the chosen chain: 38 bits on a single TAP, 39 with two.
    SetScanLength(eng, n + registerLength - 1);
}

// Debug request through the Debugcell (chain 2): true when the core reports debug state.
bool RequestDebugState(Engine& eng, int tap, int total, int n, int selectLength) {
    // Selects chain 2 on its 38-bit register. When this function returns true the debug request
    // stays in force; on false its callers pass the same select length to WithdrawDebugRequest.
    SelectChain(eng, tap, total, n, 2, selectLength, 38);
    SetNoClock(eng, 0);
    // The 38 bits are 32 of data, five of register number and a write flag at the top:
    // 0x20'00000002 has the flag set, register 0 and data 2.
    LoadThenScan(eng, 0x20'00000002ull, true);  // debug control := 2: debug request
    SetNoClock(eng, 1);
    // Here the write flag is clear and the register number is 1. This scan only posts the request;
    // the value comes out with the next scan, so the two must stay in this order.
    LoadThenScan(eng, 0x01'00000000ull);  // read request of the debug status
    ProbeWait(eng, 20);
    uint8_t status = ScanThenReadByte0(eng);
    // Bits 0 and 3 must both be set. A status of 0x01 or 0x08 alone counts as not halted.
    return (status & 0x09) == 0x09;
}

// A core that did not halt keeps running: the debug request is withdrawn (debug control := 0).
void WithdrawDebugRequest(Engine& eng, int tap, int total, int n, int selectLength) {
    // Selects the chain afresh, so it doesn't depend on the scan settings left by the failed
    // request. The no-clock setting is 0 just for the control write and goes back to 1, as in
    // RequestDebugState.
    SelectChain(eng, tap, total, n, 2, selectLength, 38);
    SetNoClock(eng, 0);
    LoadThenScan(eng, 0x20'00000000ull, true);
    SetNoClock(eng, 1);
}

// Halts the core, then reads an id from chain 15 to tell three devices with one part number apart.
// `known` is written only on a match, so a failed halt and an unlisted id both leave the caller's
// 0.
std::string ProbeShared511(Engine& eng, int tap, int total, int n, int* known) {
    if (!RequestDebugState(eng, tap, total, n, 5)) {
        WithdrawDebugRequest(eng, tap, total, n, 5);
        return "UNKNOWN";
    }
    SelectChain(eng, tap, total, n, 15, 5, 40);
    LoadThenScan(eng, 1);
    uint64_t v = ScanThenRead40(eng);
    // The id is in bits 5 to 16 of the 40-bit value: 0xA220 shifted right by 5 gives 0x511.
    uint32_t id = static_cast<uint32_t>(v >> 5) & 0xFFF;
    // Limits the id to three values, so the last name in the expression below needs no comparison
    // of its own.
    if (id == kCpIdTarn511 || id == kCpIdTarn513 || id == kCpIdTarn514) {
        *known = 1;
        return id == kCpIdTarn511 ? "Tarn511" : id == kCpIdTarn513 ? "Tarn513" : "Tarn514";
    }
    return "UNKNOWN";
}

// The chip behind a Tarn3 core without its own part number, told by words of its memory map.
struct VantorReader {
    Engine& eng;
    // The struct is initialised by position, and its order total, n, tap differs from the tap,
    // total, n of the probe functions. All three are int, so a mix-up would compile.
    int total, n, tap;
    // The word from the latest Read. Each Read overwrites it, including the ten made by Series.
    uint32_t last = 0;
    uint32_t Read(uint32_t address) {
        last = ReadTargetWord(eng, total, n, tap, address);
        return last;
    }
    // Scores ten words of the memory map in two groups: `a` counts words whose upper bits are
    // clear, `b` words with one exact value. In the first group 0x0000007F passes the mask
    // 0xFFFFFF00 and 0x00000100 doesn't.
    bool Series() {
        int a = 0, b = 0;
        if ((Read(0x03FF7020) & 0xFFFFFF00u) == 0) ++a;
        if ((Read(0x03FF8020) & 0xFFFFFF00u) == 0) ++a;
        if ((Read(0x03FF701C) & 0xFFFF0000u) == 0) ++a;
        if ((Read(0x03FF801C) & 0xFFFF0000u) == 0) ++a;
        if ((Read(0x03FFF000) & 0xFFFFFF00u) == 0) ++a;
        if (Read(0x03FF703C) == 0xFFFFFFFFu) ++b;
        if (Read(0x03FF6010) == 0xFFFFFFFFu) ++b;
        if (Read(0x03FF900C) == 0xFFFFFFFFu) ++b;
        if (Read(0x03FFD008) == 0xC0u) ++b;
        if (Read(0x03FF4024) == 0x54u) ++b;
        // All five words of the first group must fit, but two of the five in the second are
        // enough.
        return a > 4 && b > 1;
    }
};

// A halted core with a 33-bit chain 15: its coprocessor id, read by instructions through the
// data bus.
std::string ProbeCoprocessorId(Engine& eng, int tap, int total, int n, int* known) {
    // Needs a core that is already in debug state, which ProbeGenericCore4 makes sure of before
    // calling. The arguments go in the order total, n, tap here.
    SelectAndProgramDRScan(eng, total, n, tap, 15, 33, 4, kInstrIntest);
    SetNoClock(eng, 0);
    // Fed to the core one per scan, in this order. The id is later picked by its place among the
    // reads, so adding, dropping or moving a word here would also change which read holds it.
    const uint64_t words[] = {0xF0'D0000000ull, 0xF0'D0000000ull, 0xF0'D0000000ull,
                              0xF7'08078800ull, 0xF0'D0000000ull, 0x70'D0000000ull};
    for (uint64_t w : words) LoadThenScan(eng, w, true, true);
    // The plain kind only fills the 40-bit register and starts no scan, so the word goes out with
    // the first read below.
    HW_WriteRegisterValue(eng, 7, 1, kKindPlain, 0xF0'D0000000ull);  // load only
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
        uint64_t r = ScanThenRead40(eng, true, true, 7);
        // Only the second of the five reads carries the id, yet the loop runs all five scans.
        if (i == 1) v = r;
    }
    // The id is in bits 4 to 15, one bit lower than in ProbeShared511: 0x3170 gives 0x317.
    uint32_t id = static_cast<uint32_t>(v >> 4) & 0xFFF;
    std::string name = "UNKNOWN";
    if (id == kCpIdTarn317 || id == kCpIdTarn318 || id == kCpIdTarn321) {
        *known = 1;
        name = id == kCpIdTarn317 ? "Tarn317" : id == kCpIdTarn318 ? "Tarn318" : "Tarn321";
    }
    // Runs whether or not the id matched, because the probe has changed the scan setup either way.
    ProgramDRScanRegisters(eng, total, n, tap);
    return name;
}

// A halted core without chain 15: the chip, told by its memory map.
std::string ProbeVantorChip(Engine& eng, int tap, int total, int n, int* known, uint16_t* manufacturer) {
    // Tries the chips from the most specific signature to the fallback, and an empty name means
    // nothing has matched yet. It always ends with a name and known 1, because a core that fits no
    // signature is taken for a plain "Tarn326".
    VantorReader r{eng, total, n, tap};
    std::string name;
    r.Read(0x03FF0000);
    // The mask ignores bits 27 and 31 and, of the low half, all but bit 3, so 0x0FFF0000 passes
    // just like 0x07FF0000. Series and its ten target reads run only for a word that passes.
    if ((r.last & 0x77FF0008u) == 0x07FF0000u && r.Series()) name = "VantorA1";
    if (name.empty() && (r.last & 0x7FFF0008u) == 0x67FF0000u && r.Series()) name = "VantorC10B";
    if (name.empty() && r.last == 0x03FFFF91u) name = "VantorA0";
    if (name.empty()) name = r.Read(0x01000000) == 0x00001001u ? "VantorB1" : "Tarn326";
    // The identity code names another maker for these chips, so the decoded one is replaced; the
    // caller derives the manufacturer name from it afterwards. "Tarn326" keeps the decoded maker.
    if (name != "Tarn326") *manufacturer = kVantorMakerCode;
    *known = 1;
    ProgramDRScanRegisters(eng, total, n, tap);
    return name;
}

// A core with a 4-bit scan chain select register.
std::string ProbeGenericCore4(Engine& eng, int tap, int total, int n, int* known, uint16_t* manufacturer) {
    // Writes 0xFF to register 13 of the Debugcell and reads it back, which tells the first variant
    // without halting the core. Only a core that keeps bit 7 is halted and examined further.
    SelectChain(eng, tap, total, n, 2, 4, 38);
    LoadThenScan(eng, 0x2D'000000FFull);  // watchpoint 0 control mask := 0xFF
    LoadThenScan(eng, 0x0D'00000000ull);  // read request of register 13
    uint8_t m = ScanThenReadByte0(eng);
    // Clears the mask before the result is judged, so none of the exits below leaves 0xFF in it.
    // It has to follow the scan that reads the value back.
    LoadThenScan(eng, 0x2D'00000000ull);
    // A read-back of 0x7F has lost bit 7 and means "Tarn312"; 0xFF goes on to the halting probes.
    if ((m & 0x80) == 0) {
        *known = 1;
        return "Tarn312";
    }
    if (!EnterDebugStateDebugcell(eng, total, n, tap)) {
        ProgramDRScanRegisters(eng, total, n, tap);
        return "UNKNOWN";
    }
    // The length of chain 15 decides: 33 bits means there is a coprocessor id to read, any other
    // length leaves the memory map as the only evidence.
    if (MeasureScanChainLength(eng, tap, 15, total, n) == 33) return ProbeCoprocessorId(eng, tap, total, n, known);
    return ProbeVantorChip(eng, tap, total, n, known, manufacturer);
}

// A core with a 5-bit scan chain select register.
std::string ProbeGenericCore5(Engine& eng, int tap, int total, int n, int* known) {
    // A chain 15 of any length but 39 settles the name without a debug request, so the core is
    // halted only when its id has to be read.
    if (MeasureScanChainLength(eng, tap, 15, total, n) != 39) {
        *known = 1;
        return "Tarn531";
    }
    if (!RequestDebugState(eng, tap, total, n, 5)) {
        WithdrawDebugRequest(eng, tap, total, n, 5);
        return "UNKNOWN";
    }
    SelectChain(eng, tap, total, n, 15, 5, 39);
    LoadThenScan(eng, 1);
    uint64_t v = ScanThenRead40(eng);
    // Compares the id in place, in bits 4 to 15, and ignores the four bits below: an id of 0x521
    // would match values from 0x5210 to 0x521F.
    if ((v & 0xFFF0) == (kCpIdTarn521 << 4)) {
        *known = 1;
        return "Tarn521";
    }
    return "UNKNOWN";
}

// The length of the chain select register splits the generic part number into two families, and
// each has its own probe because every chain selection needs the right length. Any other length
// gives "UNKNOWN".
std::string ProbeGenericCore(Engine& eng, int tap, int total, int n, int* known, uint16_t* manufacturer) {
    int s = MeasureScanChainSelectLength(eng, tap, total, n);
    // Follows the measurement and precedes both probes; it also runs when the measured length fits
    // neither.
    Reset_target(eng, 0);
    if (s == 4) return ProbeGenericCore4(eng, tap, total, n, known, manufacturer);
    if (s == 5) return ProbeGenericCore5(eng, tap, total, n, known);
    return "UNKNOWN";
}

// Unlike the other probes this one never answers "UNKNOWN" and always sets known to 1: the part
// number fixes the pair of names and the check only chooses between them.
std::string ProbeImplementer(Engine& eng, Probe probe, int tap, int total, int n, int* known) {
    ImplementerCheck c = CheckCoreImplementerEx(eng, total, n, tap);
    if (c == ImplementerCheck::kNotHalted) {
        // The core never halted. Its part number still names the pair; like any other failed
        // step of the check this counts as "not the core's own maker" below. The halt request
        // goes with a TAP reset, so the core keeps running.
        ResetTAPController(eng);
    }
    *known = 1;
    // Any result other than kOwnMaker, a core that didn't halt included, selects the second name
    // of the pair.
    bool own = c == ImplementerCheck::kOwnMaker;
    switch (probe) {
        case Probe::kImplementer1:
            return own ? "Tarn611" : "Tarn614";
        case Probe::kImplementer2:
            return own ? "Tarn615" : "Tarn616";
        // In practice kImplementer3: the caller sends kShared511 and kGenericCore to their own
        // probes and doesn't call any for kNone.
        default:
            return own ? "Tarn612" : "Tarn613";
    }
}

}  // namespace

// Checks the special codes before the bank tables, so they win over a table name. 0x518 has to be
// handled here, because it splits into bank 10, for which there is no table.
std::string ManufacturerName(uint16_t m) {
    if (m == kTarnMakerCode || m == kTarnAltMakerCode) return "Tarn";
    if (m == kGenericTarnMakerCode) return "UNKNOWN (Generic Tarn)";
    if (m == 0x518) return "LG Semiconductor";
    // The low seven bits are the code within the bank and the bits above them the bank: 0xA0 gives
    // bank 1, code 0x20.
    uint16_t bank = m >> 7, code = m & 0x7F;
    // Code 0 would index in front of the array, and 0x7F is the JEP106 continuation mark, not a
    // maker.
    if (code >= 1 && code <= 0x7E) {
        if (bank == 0) return kBank1[code - 1];
        if (bank == 1) return kBank2[code - 1];
        if (bank == 2 && code <= 0x55) return kBank3[code - 1];
    }
    return "UNKNOWN";
}

// Builds a name from the number itself for parts from 0xF200 up and returns an empty string below
// that, which the caller turns into "UNKNOWN". Part 0xF301 becomes "Tarn526_BS3".
std::string BoundaryScanFamilyName(uint16_t part) {
    if (part < 0xF200) return {};
    // The second hex digit, 2 to 15 after the range check above. The top digit is always F here,
    // so nothing is lost by dropping it.
    int n = (part >> 8) & 0xF;
    int low = part & 0xFF;
    const char* fmt = nullptr;
    switch (low) {
        case 0x00:
        case 0x22:
            fmt = "Tarn522_BS%i";
            break;
        case 0x01:
            fmt = "Tarn526_BS%i";
            break;
        case 0x02:
            fmt = "Tarn522r1_BS%i";
            break;
        case 0x10:
            fmt = "Tarn318r3_BS%i";
            break;
        case 0x11:
            fmt = "Tarn514r1_BS%i";
            break;
        case 0x12:
        case 0x1E:
            fmt = "Tarn326r4_BS%i";
            break;
        case 0x13:
        case 0x16:
            fmt = "Tarn519_BS%i";
            break;
        case 0x14:
            fmt = "Tarn_PMCTC_BS%i";
            break;
        case 0x15:
            fmt = "Tarn518_BS%i";
            break;
        case 0x17:
            fmt = "Tarn327r4_BS%i";
            break;
        case 0x18:
            fmt = "Tarn522-Sr1_BS%i";
            break;
        case 0x19:
            fmt = "Tarn526-Sr2_BS%i";
            break;
        case 0x1A:
            fmt = "Tarn514r0_BS%i";
            break;
        case 0x1B:
            fmt = "Tarn318r4_BS%i";
            break;
        case 0x1C:
            fmt = "Tarn323r1_BS%i";
            break;
        case 0x1D:
            fmt = "Tarn811r0_BS%i";
            break;
        case 0x1F:
            fmt = "Tarn520dev_BS%i";
            break;
        case 0x20:
        case 0x21:
            fmt = "Tarn617r0_BS%i";
            break;
        case 0x80:
            fmt = "Tarn_CTI%i";
            break;
        // Leaves fmt null, which selects the general form below.
        default:
            break;
    }
    char text[kDeviceNameBytes];
    if (fmt) {
        // Each format above takes exactly one int; a new one must do the same, as the compiler
        // can't check a format chosen at run time.
        std::snprintf(text, sizeof text, fmt, n);
    } else {
        // An unlisted low byte is shown in hex, so part 0xF345 becomes "Tarn_BS3_45".
        std::snprintf(text, sizeof text, "Tarn_BS%i_%02X", n, low);
    }
    return text;
}

// Collects everything in locals and writes the three outputs at the end, each only if its pointer
// isn't null. The target may be halted or reset on the way, but only for part numbers whose entry
// names a probe.
void IdentifyDeviceBuiltIn(Engine& eng, uint32_t idcode, DeviceIdentity* record, int tapIndex, int total, int numTAPs,
                           int* known, int* clockLimit) {
    int k = 0, limit = 0;
    DeviceIdentity r{};
    DecodeIDCode(idcode, &r);
    WriteMaskAllOnes(eng);

    std::string name;
    bool listed = false;
    const Entry* e = FindEntry(r.partNumber, r.manufacturer, r.version, &listed);
    if (e && e->probe != Probe::kNone) {
        switch (e->probe) {
            case Probe::kShared511:
                name = ProbeShared511(eng, tapIndex, total, numTAPs, &k);
                break;
            case Probe::kGenericCore:
                // Takes the manufacturer by pointer because the probe may replace it; the
                // manufacturer name is looked up only after this.
                name = ProbeGenericCore(eng, tapIndex, total, numTAPs, &k, &r.manufacturer);
                break;
            default:
                name = ProbeImplementer(eng, e->probe, tapIndex, total, numTAPs, &k);
                break;
        }
        // Keeps the outputs consistent: an unnamed device is never reported as known, whatever the
        // probe wrote.
        if (name == "UNKNOWN") k = 0;
    } else if (e) {
        name = e->name;
        k = e->known;
        limit = e->limit;
    } else if (listed) {
        name = "UNKNOWN";
    } else {
        name = BoundaryScanFamilyName(r.partNumber);
        if (name.empty()) name = "UNKNOWN";
    }
    // The write mask (and for the probes the scan parameters and instructions) changed behind the
    // engine's caches.
    InvalidateScanCachesAfterProbe(eng);
    SetText(r.deviceName, name);
    SetText(r.manufacturerName, ManufacturerName(r.manufacturer));
    if (record) *record = r;
    if (known) *known = k;
    if (clockLimit) *clockLimit = limit;
}

// Entry point that decides who identifies the device. An installed identifier replaces the
// built-in one completely; its answer is final even if it names nothing.
void IdentifyDevice(Engine& eng, uint32_t idcode, DeviceIdentity* record, int tapIndex, int totalIRBits, int numTAPs,
                    int* known, int* clockLimit) {
    DeviceIdentifier id;
    {
        // The identifier is copied under the lock and called after its release, so a slow one
        // doesn't hold up other users of the mutex, and one that takes the mutex itself doesn't
        // deadlock.
        std::lock_guard<std::mutex> l(eng.identity().identifierMutex);
        id = eng.identity().identifier;
    }
    // Both numbers are cleared before any return, so the caller reads 0 when there is no record or
    // when an installed identifier leaves them alone.
    if (known) *known = 0;
    if (clockLimit) *clockLimit = 0;
    // Without a record nothing is identified and the target isn't touched.
    if (!record) return;
    if (id) {
        id(idcode, record, tapIndex, totalIRBits, numTAPs, known, clockLimit);
        return;
    }
    IdentifyDeviceBuiltIn(eng, idcode, record, tapIndex, totalIRBits, numTAPs, known, clockLimit);
}

}  // namespace engine
