// Folder texts of the trees and the folder-creation rule.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

// Creates `folder` with every missing parent. Returns whether it succeeded;
// a folder that another process creates meanwhile counts as created, at
// every level. Raises EInOutError "Unable to create directory" when handed an
// empty text, which is also how a relative walk whose first folder is
// missing ends.
[[nodiscard]] bool ForceDirectories(std::u16string folder);

// `text` up to and including its last character of `separators`; empty when
// it holds none.
std::u16string_view ParentText(std::u16string_view text,
                               std::u16string_view separators);

// A folder text of a tree written with '\' (as in "images\imgs\"), with the
// platform's separator put in.
std::u16string TreePath(std::u16string_view text);

}  // namespace veltra
