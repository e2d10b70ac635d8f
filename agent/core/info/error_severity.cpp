// The severity class of an error number (info code RDIInfo_ErrorSeverity).
#include "agent/core/info/error_severity.h"

#include "agent/core/base/host_services.h"

uint32_t ErrorSeverityOf(const AgentHostServices* host, uint32_t e) {
    struct Range {
        uint16_t first, last;
        uint8_t severity;
    };
    static const Range kRanges[] = {
        {256, 256, 1}, {257, 257, 0}, {258, 259, 1}, {260, 267, 0}, {268, 271, 1}, {272, 273, 0}, {274, 276, 1},
        {277, 281, 0}, {283, 283, 1}, {284, 290, 0}, {291, 307, 1}, {308, 308, 0}, {309, 309, 1}, {311, 311, 0},
        {313, 316, 0}, {317, 320, 1}, {322, 322, 1}, {352, 352, 1}, {353, 353, 0}, {354, 354, 1}, {355, 357, 0},
        {358, 358, 1}, {359, 361, 0}, {362, 362, 1}, {363, 366, 0}, {367, 367, 1}, {368, 377, 0}, {378, 379, 1},
        {380, 390, 0}, {391, 391, 1}, {417, 418, 0}, {420, 421, 1}, {422, 422, 0}, {423, 427, 1}, {428, 430, 0},
        {431, 431, 1}, {432, 434, 0}, {435, 435, 1}, {436, 437, 0}};
    for (const Range& r : kRanges) {
        if (e < r.first || e > r.last) continue;
        // Only an error the agent has a text for is one of its own: a number without text is
        // classed like any foreign number.
        char text[8];
        if (host == nullptr || host->ErrorText(text, sizeof text, static_cast<int>(e)) <= 0) return 2;
        return r.severity;
    }
    return 2;
}

int GetErrorSeverity(const AgentHostServices* host, const RDI_Word* error, RDI_Word* severity) {
    if (error == nullptr || severity == nullptr) return RDIError_BadValue;
    *severity = ErrorSeverityOf(host, *error);
    return 0;
}
