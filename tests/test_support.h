// Fixtures shared by the unit tests: a private temporary folder and plain
// file helpers, built on std::filesystem so they do not share code with the
// program under test.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace veltra::testing {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes; the test fails when that is not possible.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, ending in the platform's separator.
  const std::u16string& path() const { return path_; }
  // path() followed by `name`.
  std::u16string operator/(std::u16string_view name) const {
    return path_ + std::u16string(name);
  }

 private:
  std::filesystem::path root_;
  std::u16string path_;
};

std::filesystem::path FsPath(const std::u16string& path);
void WriteBytes(const std::u16string& path, std::string_view bytes);
// The file's bytes; an empty string plus a test failure when it is missing.
std::string ReadBytes(const std::u16string& path);
bool Exists(const std::u16string& path);
// What `work` writes to standard output, without carriage returns (gtest
// reads the capture back in text mode on Windows, dropping them there).
std::string CapturedOutput(const std::function<void()>& work);
// Text for gtest messages (code units above 0x7F shown as \uXXXX).
std::string Printable(std::u16string_view text);

// Content to pack: `size` bytes that do not compress, the same for a seed;
// and lines of XML-like records, which compress well.
std::string RandomBytes(std::size_t size, unsigned seed = 1);
std::string TextLike(std::size_t size);

}  // namespace veltra::testing
