// Conversion of a loaded driver image to host byte order, in place.
//
// The walk visits the header, the processor description and every record beneath it, turns
// each 16- and 32-bit field into host order, checks every offset and record against the
// image, and sets bit 0 of every shared record's flags word once the record is converted.
// Offsets stay offsets; read the result through the accessors of ppd_image.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ppd/ppd_image.h"

// Converts the image at `image` (at least `capacity` bytes) in place. The header's length
// (64 to 16384, and no more than capacity) bounds every record. Result 0, or 151 for a bad
// image, which is then partly converted and must be discarded; `why`, when given, then says
// what is wrong. Besides the records, every scan-chain field is checked against the chain it
// lies in: chains of at most 255 bits, fields of at most 64 bits whose bit positions all lie
// inside their chain, and a register read offset inside the data-bus chain. Apply it once per
// image.
int ReverseAndRelocate(uint8_t* image, size_t capacity, std::string* why = nullptr);

// The same on a store image; a second call on an image already converted does nothing and
// gives 0.
int ReverseAndRelocate(ppd::PpdImage& image, std::string* why = nullptr);

// The format checks target identification makes before the conversion: 0 for format version
// 16 with feature bits inside 0 to 2; 285 for an older version; 284 for a newer version or
// another feature bit.
int CheckPpdVersion(const ppd::PpdImage& image);
