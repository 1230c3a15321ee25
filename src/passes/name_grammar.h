// Packet names taken apart: the stored file's name, its extension, the two
// site numbers and, for direct file attachments, the transaction and record.
// Texts are UTF-16; positions and lengths count code units, so a character
// outside the BMP counts as two. Ill-formed names are never rejected: they go
// through the same steps and the clamping of positions decides the result.
#pragma once

#include <string>

namespace veltra {

// The bare name of a data packet's XML file: the packet name without its
// last four characters, whatever they are, followed by ".xml".
std::u16string XmlFileName(const std::u16string& pktname);

// The bare file name under which a category packet's content is stored:
// base, site-number suffix, ".", extension part. `width` is the width of one
// site number (the run's LenMaxSiteno).
std::u16string GetTargetFileName(const std::u16string& name, int width);

// "transaction id,record id,file name" of a direct file-attachment packet;
// `width` is the width of one site number.
std::u16string FileInfoOf(const std::u16string& name, int width);

// Field `StrPos` (from 1) of a text of fields separated by single commas;
// empty for a field number below 1 or beyond the last field.
std::u16string GetNthString(const std::u16string& SrcString, int StrPos);

}  // namespace veltra
