// version-info VERSION FILE...: checks that each Windows program FILE carries
// a version resource for VERSION (the fixed file and product versions and
// the FileVersion and ProductVersion texts), with a FileDescription and the
// ProductName "Veltra light". Prints what it read; exit status 1 when a file
// falls short, 2 on wrong arguments. Run under Wine, it reads the resource
// through version.dll as Explorer's Details tab does.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <winver.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Text(const std::vector<char>& block, const wchar_t* name) {
  const std::wstring query =
      std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), query.c_str(), &value, &length) ||
      length == 0) {
    return {};
  }
  return std::wstring(static_cast<const wchar_t*>(value));
}

std::wstring Dotted(DWORD most, DWORD least) {
  return std::to_wstring(HIWORD(most)) + L"." + std::to_wstring(LOWORD(most)) +
         L"." + std::to_wstring(HIWORD(least)) + L"." +
         std::to_wstring(LOWORD(least));
}

bool Check(const std::wstring& version, const wchar_t* file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  std::vector<char> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  if (size == 0 || !GetFileVersionInfoW(file, 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed),
                      &fixed_length) ||
      fixed_length < sizeof(VS_FIXEDFILEINFO)) {
    std::fwprintf(stderr, L"%ls: no version resource\n", file);
    return false;
  }
  const std::wstring file_version =
      Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  const std::wstring product_version =
      Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  const std::wstring description = Text(block, L"FileDescription");
  const std::wstring product = Text(block, L"ProductName");
  std::wprintf(
      L"%ls\n  file version %ls (%ls), product version %ls (%ls)\n"
      L"  description: %ls\n  product: %ls\n",
      file, file_version.c_str(), Text(block, L"FileVersion").c_str(),
      product_version.c_str(), Text(block, L"ProductVersion").c_str(),
      description.c_str(), product.c_str());
  const std::wstring fixed_expected = version + L".0";
  return file_version == fixed_expected && product_version == fixed_expected &&
         Text(block, L"FileVersion") == version &&
         Text(block, L"ProductVersion") == version && !description.empty() &&
         product == L"Veltra light";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fputs("usage: version-info VERSION FILE...\n", stderr);
    return 2;
  }
  bool all_good = true;
  for (int i = 2; i < argc; ++i) {
    if (!Check(argv[1], argv[i])) all_good = false;
  }
  LocalFree(argv);
  return all_good ? 0 : 1;
}
