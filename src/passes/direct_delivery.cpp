#include "passes/direct_delivery.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "base/console.h"
#include "base/failure.h"
#include "passes/device_names.h"
#include "passes/name_grammar.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace veltra {

std::u16string GetFileInfo(const std::u16string& RecvedFilename, int width) {
  ShowMsg(u"Executing GetFileInfo..");
  std::u16string kept;
  try {
    return FileInfoOf(RecvedFilename, width);
  } catch (const Exception& failure) {
    kept = failure.Message();
  } catch (const std::bad_alloc&) {
    kept = u"Out of memory";
  } catch (const std::exception& failure) {
    kept = Ascii(failure.what());
  }
  throw Exception(u"Error getFileInfo - " + kept);
}

DeliveryFields SplitFileInfo(const std::u16string& FileInfo) {
  return {GetNthString(FileInfo, 1), GetNthString(FileInfo, 2),
          GetNthString(FileInfo, 3),
          std::count(FileInfo.begin(), FileInfo.end(), u',') > 2};
}

std::u16string UnsafeNameReason(std::u16string_view field, bool windows_names) {
  if (field.empty()) return u"is empty";
  if (field == u"." || field == u"..") return u"names a folder level";
  // Windows drops trailing dots and blanks: "..." would be ".." there.
  if (windows_names &&
      field.find_first_not_of(u". ") == std::u16string_view::npos) {
    return u"names a folder level";
  }
  for (char16_t c : field) {
    if (c == u'/' || c == u'\\' || c == u':') {
      return u"holds a path separator";
    }
    if (c < 0x20 || c == 0x7F) return u"holds a control character";
  }
  if (windows_names && IsDeviceName(field)) return u"names a device";
  if (windows_names && (field.back() == u'.' || field.back() == u' ')) {
    return u"ends in a dot or a blank";
  }
  return {};
}

std::u16string UndeliverableReason(const DeliveryFields& fields,
                                   const std::u16string& pktname) {
  if (fields.comma_inside) {
    return u"Packet " + ShownName(pktname) +
           u" not delivered: its name holds a comma";
  }
  const std::pair<std::u16string_view, const std::u16string*> named[] = {
      {u"transaction id", &fields.TransId},
      {u"record id", &fields.RecId},
      {u"file name", &fields.TFileName}};
  for (const auto& [what, value] : named) {
    const std::u16string reason =
        UnsafeNameReason(*value, platform::kWindowsFileNames);
    if (!reason.empty()) {
      return u"Packet " + ShownName(pktname) + u" not delivered: its " +
             std::u16string(what) + u" \"" + ShownName(*value) + u"\" " +
             reason;
    }
  }
  return {};
}

std::u16string DeliveryFolder(const DeliveryFields& fields,
                              const std::u16string& target_root,
                              const std::u16string& target_folder_name) {
  const char16_t sep = platform::kPathSeparator;
  return target_root + fields.TransId + sep + fields.RecId + sep +
         target_folder_name + sep;
}

}  // namespace veltra
