#include "agent/drivers/vireo/vireo_handler.h"

namespace vireo {

namespace {
#include "agent/drivers/vireo/handler/vireo_handler.inc"
static_assert(sizeof(kVireoHandlerWords) / sizeof(kVireoHandlerWords[0]) == kHandlerWords);
}  // namespace

const uint32_t* DebugHandlerWords() { return kVireoHandlerWords; }

}  // namespace vireo
