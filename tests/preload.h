// Preloading one of the tests' shared libraries into the program under test
// (Linux only).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace veltra::tests {

// The environment entries that preload the library at `path`. LD_PRELOAD
// splits its list at blanks and has no quoting, so the path of a checkout
// such as "/home/me/my builds" cannot go there: the library goes by its file
// name, found in its folder through LD_LIBRARY_PATH, which splits at colons
// only. An inherited LD_LIBRARY_PATH stays behind that folder; the caller
// leaves the inherited entry itself out of the program's environment
// (IsPreloadEntry), since the dynamic loader takes the last of two.
inline std::vector<std::string> Preload(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  std::string search = path.substr(0, slash);
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  if (inherited != nullptr && *inherited != '\0') {
    search += ':' + std::string(inherited);
  }
  return {"LD_PRELOAD=" + path.substr(slash + 1), "LD_LIBRARY_PATH=" + search};
}

// Whether the environment entry `entry` sets a variable that Preload sets.
inline bool IsPreloadEntry(const std::string& entry) {
  return entry.rfind("LD_PRELOAD=", 0) == 0 ||
         entry.rfind("LD_LIBRARY_PATH=", 0) == 0;
}

}  // namespace veltra::tests
