// Packing a file, with the check that the packet reads back as the file,
// and unpacking a packet.
#pragma once

#include <string>

namespace veltra {

// Writes the packet of `file` to `packet`, then decodes it into a check
// copy beside it and compares that with `file`.
void Pack(const std::u16string& file, const std::u16string& packet);
// Writes the content of `packet` to `file`.
void Unpack(const std::u16string& packet, const std::u16string& file);

}  // namespace veltra
