#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace veltra::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto stamp =
      std::chrono::steady_clock::now().time_since_epoch().count();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "veltra-";
  if (info != nullptr) name += std::string(info->name()).substr(0, 40) + "-";
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  name += std::to_string(stamp) + "-" + std::to_string(counter++);
  root_ = fs::temp_directory_path() / name;
  fs::create_directories(root_);
  path_ = root_.u16string() + std::u16string(1, fs::path::preferred_separator);
}

TempDir::~TempDir() {
  // A file a test left open (Windows) or a folder it left without rights
  // keeps the folder from going: that is the test's fault, so it fails.
  std::error_code error;
  fs::remove_all(root_, error);
  if (error || fs::exists(root_)) {
    ADD_FAILURE() << "cannot remove the test folder " << root_.string() << ": "
                  << error.message();
  }
}

fs::path FsPath(const std::u16string& path) { return fs::path(path); }

void WriteBytes(const std::u16string& path, std::string_view bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << Printable(path);
}

std::string ReadBytes(const std::u16string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << Printable(path);
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::u16string& path) {
  std::error_code ignored;
  return fs::exists(FsPath(path), ignored);
}

std::string Printable(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::string CapturedOutput(const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  try {
    work();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

std::string TextLike(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "<record id=\"" + std::to_string(i) + "\" site=\"004\">value " +
            std::to_string(i * 7919 % 1000) + "</record>\n";
  }
  text.resize(size);
  return text;
}

}  // namespace veltra::testing
