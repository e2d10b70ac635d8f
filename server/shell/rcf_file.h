// Run-control settings files (.rcf): the run-control mode and every device's custom settings
// (all-devices flag, remembered device lists, stop mode, synchronised start) as text.
#pragma once

#include <string>

#include "server/shell/document.h"

namespace shell {

inline constexpr size_t kRcfLineChars = 254;

// Writes the document's run-control settings. False with the message in *error ("Failed to open
// %s.") when the file cannot be written; the settings are never changed.
bool WriteRunControlFile(const std::string& path, const ServerDocument& doc, const std::string& productName,
                         std::string* error);

// Reads a settings file into the document's devices and applies its mode. On any error the
// message (with the file and the line where the text has them) is in *error and the settings and
// the mode are those of before the load.
bool ReadRunControlFile(const std::string& path, ServerDocument& doc, std::string* error);

}  // namespace shell
