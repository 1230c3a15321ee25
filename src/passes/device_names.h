// Names that Windows takes for a device instead of a file.
#pragma once

#include <string_view>

namespace veltra {

// Whether `name` opens a device under Windows file-name rules: CON, PRN, AUX,
// NUL, COM0-COM9, LPT0-LPT9 (also COM and LPT with a superscript 1, 2 or 3),
// CONIN$ and CONOUT$, in any case, with blanks after them and whatever
// follows the first dot ("nul.txt", "Com1.tar.gz").
bool IsDeviceName(std::u16string_view name);

}  // namespace veltra
