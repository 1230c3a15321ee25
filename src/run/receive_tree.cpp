#include "run/receive_tree.h"

#include <string_view>

#include "base/console.h"
#include "base/folders.h"

namespace veltra {

void MakeDir(TRunSettings& settings) {
  ShowMsg(u"Creating directories");
  const std::u16string& recvpath = settings.recvpath;
  settings.emptypath = recvpath + TreePath(u"empty\\");
  static constexpr std::u16string_view kTree[] = {
      u"",
      u"attachments",
      u"attachments\\attach",
      u"attachments\\log",
      u"fileattachments",
      u"fileattachments\\attach",
      u"fileattachments\\log",
      u"images",
      u"images\\imgs",
      u"images\\log",
      u"log",
      u"log\\trace",
      u"xml",
  };
  // Unchecked: the outcome of folder creation is neither logged nor a
  // failure; a pass that writes into a missing folder meets it there.
  for (std::u16string_view folder : kTree) {
    static_cast<void>(ForceDirectories(recvpath + TreePath(folder)));
  }
  static_cast<void>(ForceDirectories(settings.emptypath));
}

}  // namespace veltra
