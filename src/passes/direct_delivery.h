// Direct file-attachment delivery: where a packet's file goes in the target
// tree, and which packet names may not be delivered at all.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

// Writes "Executing GetFileInfo.." and returns FileInfoOf(RecvedFilename,
// width). A failure while parsing is raised as Exception
// "Error getFileInfo - " + its message; a failed log line is raised as is.
std::u16string GetFileInfo(const std::u16string& RecvedFilename, int width);

// The three fields of a packet's FileInfo.
struct DeliveryFields {
  std::u16string TransId;
  std::u16string RecId;
  std::u16string TFileName;
  // The FileInfo held more than three fields: a comma inside the transaction
  // id, record id or file name (fields are neither quoted nor escaped)
  // shifted or cut them.
  bool comma_inside = false;
};
DeliveryFields SplitFileInfo(const std::u16string& FileInfo);

// Why `field` cannot stand as one folder or file name inside the target root
// (empty, "." or "..", a separator or colon, a control character; under
// Windows file-name rules also only dots and blanks, which Windows shortens
// to a folder level, a device name, or a dot or blank at the end, which
// Windows drops, so that "781." would be the folder of "781"); empty when it
// can.
std::u16string UnsafeNameReason(std::u16string_view field, bool windows_names);

// The message that keeps a packet from delivery, naming the packet and the
// field; empty when its name holds no comma inside a field and all three
// fields are safe on this platform.
std::u16string UndeliverableReason(const DeliveryFields& fields,
                                   const std::u16string& pktname);

// AX_OrgTargetFile + TransId + sep + RecId + sep + AX_Target_foldername + sep.
std::u16string DeliveryFolder(const DeliveryFields& fields,
                              const std::u16string& target_root,
                              const std::u16string& target_folder_name);

}  // namespace veltra
