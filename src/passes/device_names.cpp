#include "passes/device_names.h"

#include <string>

#include "platform/text.h"

namespace veltra {

bool IsDeviceName(std::u16string_view name) {
  std::u16string_view base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  const std::u16string lower = LowerAscii(base);
  for (const std::u16string_view device :
       {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"}) {
    if (lower == device) return true;
  }
  if (lower.size() != 4 ||
      (lower.compare(0, 3, u"com") != 0 && lower.compare(0, 3, u"lpt") != 0)) {
    return false;
  }
  const char16_t number = lower[3];
  return (number >= u'0' && number <= u'9') || number == u'\u00B9' ||
         number == u'\u00B2' || number == u'\u00B3';
}

}  // namespace veltra
