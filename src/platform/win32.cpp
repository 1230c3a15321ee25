// The platform interface on Windows: wide-character calls only.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/text.h"

namespace veltra::platform {
namespace {

// UTF-16 texts are handed to the system as they are: wchar_t is a 16-bit
// code unit here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

const wchar_t* Wide(std::u16string_view text) {
  return reinterpret_cast<const wchar_t*>(text.data());
}

wchar_t* Wide(std::u16string& buffer) {
  return reinterpret_cast<wchar_t*>(buffer.data());
}

std::u16string FromWide(const wchar_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text),
                        std::wcslen(text));
}

HANDLE ToHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Fills a text by a call of the GetCurrentDirectoryW kind: the call returns
// the length written, or the buffer size it needs (terminator included) when
// the buffer is too small, or 0 on failure. The loop covers a text that grows
// between two calls. An empty text on failure.
template <typename Call>
std::u16string GrowToFit(Call call) {
  std::u16string buffer(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = call(static_cast<DWORD>(buffer.size()), Wide(buffer));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);
  }
}

ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return ErrorKind::kNone;
    case ERROR_FILE_NOT_FOUND:
      return ErrorKind::kFileNotFound;
    // Windows gives 206 for a name part longer than 255 characters; Wine
    // gives 2 for it, so there it reads as a missing file.
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return ErrorKind::kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
      return ErrorKind::kSharingViolation;
    default:
      return ErrorKind::kOther;
  }
}

ErrorCode FromNative(DWORD code) {
  return {KindOf(code), static_cast<std::uint32_t>(code)};
}

ErrorCode LastError() { return FromNative(GetLastError()); }

// Writes all of `data`, going on after short writes. Returns 0 or the error;
// `done` counts the bytes written either way.
ErrorCode WriteAll(HANDLE handle, const void* data, std::size_t size,
                   std::size_t& done) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  while (done < size) {
    const DWORD part =
        static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(handle, bytes + done, part, &written, nullptr)) {
      return LastError();
    }
    // A successful write of nothing would loop for ever.
    if (written == 0) return FromNative(ERROR_WRITE_FAULT);
    done += written;
  }
  return {};
}

// ERROR_CANT_ACCESS_FILE stands for a refused link or special file; its
// text is the program's own.
ErrorCode LinkOrSpecial() {
  return {ErrorKind::kLinkOrSpecial, ERROR_CANT_ACCESS_FILE};
}

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A name that can be moved as a regular file: it exists and is neither a
// folder nor a reparse point. A move by name moves a link itself, never
// what it names, so a swap after this look reads nothing through it.
bool IsPlainFile(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The attributes of an open handle; INVALID_FILE_ATTRIBUTES on failure.
// FileAttributeTagInfo asks the file alone: GetFileInformationByHandle also
// asks for the volume's serial number, which costs Wine a round trip to its
// mount manager (milliseconds against microseconds).
DWORD HandleAttributes(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info;
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                      sizeof info)
             ? info.FileAttributes
             : INVALID_FILE_ATTRIBUTES;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails.
bool MoveByName(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Owns a handle that an operation opens for its own use.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::u16string ErrorText(ErrorCode code) {
  if (code.kind == ErrorKind::kLinkOrSpecial) {
    return u"The file is a link or not a regular file";
  }
  struct LocalFreer {
    void operator()(wchar_t* text) const { LocalFree(text); }
  };
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code.native, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, LocalFreer> owner(raw);
  // A code without a system text still gets a text that names it, so that a
  // message such as "Cannot open file ... " does not end in nothing.
  if (length == 0) {
    return u"System error " + Decimal(code.native);
  }
  // Wine has texts of its own, shorter than Windows' ("File not found" for
  // "The system cannot find the file specified.").
  std::u16string text(reinterpret_cast<const char16_t*>(raw), length);
  const std::size_t end = text.find_last_not_of(u" \t\r\n.");
  text.erase(end == std::u16string::npos ? 0 : end + 1);
  return text;
}

// --- Process -------------------------------------------------------------

void StartProcess(int /*argc*/, char** /*argv*/) {
  // Unattended: a drive without media must fail the call that touches it
  // (ERROR_NOT_READY) instead of waiting on a dialog box nobody answers.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS |
               SEM_NOOPENFILEERRORBOX);
}

unsigned UsableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    return 1;
  }
  unsigned cores = 0;
  for (; process != 0; process &= process - 1) ++cores;
  return std::max(cores, 1U);
}

std::thread StartThread(const char* /*name*/, std::function<void()> body) {
  return std::thread(std::move(body));
}

CommandLine GetProcessCommandLine() {
  CommandLine line;
  line.split = false;
  // Started from a Unix shell, Wine builds this text from argv with the C
  // runtime's escapes: `C:\my in\` arrives as "C:\my in\\" and a" as a\".
  // A Windows caller's text arrives as it was written.
  line.text = FromWide(GetCommandLineW());
  return line;
}

std::u16string CurrentDirectory(ErrorCode& error) {
  std::u16string directory = GrowToFit([](DWORD size, wchar_t* buffer) {
    return GetCurrentDirectoryW(size, buffer);
  });
  if (directory.empty()) error = LastError();
  return directory;
}

std::u16string FullPath(const std::u16string& path) {
  std::u16string full = GrowToFit([&path](DWORD size, wchar_t* buffer) {
    return GetFullPathNameW(Wide(path), size, buffer, nullptr);
  });
  // The full path only names a file in a message: a name that the system
  // cannot resolve (an empty one, say) is shown as given.
  return full.empty() ? path : full;
}

std::u16string EnvironmentVariable(const std::u16string& name) {
  return GrowToFit([&name](DWORD size, wchar_t* buffer) {
    return GetEnvironmentVariableW(Wide(name), buffer, size);
  });
}

std::int64_t UtcMilliseconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 100 ns ticks since 1601-01-01; 11,644,473,600 s lie between the epochs.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime);
  return ticks / 10000 - INT64_C(11644473600000);
}

std::u16string DecodeAnsi(std::string_view bytes) {
  std::u16string text;
  // One conversion call takes at most INT_MAX bytes. Longer input is cut
  // after a byte below 0x40: such a byte is a whole character in every ANSI
  // code page, never the second byte of a double-byte one.
  while (!bytes.empty()) {
    std::size_t part = std::min<std::size_t>(bytes.size(), INT_MAX);
    if (part < bytes.size()) {
      std::size_t cut = part;
      while (cut > 0 && static_cast<unsigned char>(bytes[cut - 1]) >= 0x40) {
        --cut;
      }
      if (cut > 0) part = cut;
    }
    const int count = MultiByteToWideChar(CP_ACP, 0, bytes.data(),
                                          static_cast<int>(part), nullptr, 0);
    const std::size_t start = text.size();
    text.resize(start + count);
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(part),
                        reinterpret_cast<wchar_t*>(&text[start]), count);
    bytes.remove_prefix(part);
  }
  return text;
}

// --- Console ---------------------------------------------------------------

ErrorCode WriteStd(StdStream stream, std::u16string_view text) {
  // Asked at every write: a standard handle can be set again meanwhile
  // (SetStdHandle), and both calls stay inside the process.
  const HANDLE handle = GetStdHandle(
      stream == StdStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A process started without standard handles gets null here.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return FromNative(ERROR_INVALID_HANDLE);
  }
  if (text.empty()) return {};
  // Room for the longest encoding: 4 bytes a UTF-16 unit (GB 18030).
  if (text.size() > INT_MAX / 4) return FromNative(ERROR_INVALID_PARAMETER);
  const bool console = GetFileType(handle) == FILE_TYPE_CHAR;
  // A character device without a console (NUL in a detached process; under
  // Wine also /dev/null) gets 0 from GetConsoleOutputCP: 0 is CP_ACP, the
  // right page for it. Wine shows a terminal as a console with page 437.
  // A console's page can change while the program runs; the ANSI page
  // cannot.
  static const UINT ansi = GetACP();
  const UINT code_page = console ? GetConsoleOutputCP() : ansi;
  const int length = static_cast<int>(text.size());
  std::string bytes(text.size() * 4, '\0');
  const int size =
      WideCharToMultiByte(code_page, 0, Wide(text), length, bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, nullptr);
  if (size == 0) return LastError();
  bytes.resize(static_cast<std::size_t>(size));
  if (console) {
    // Windows 7 consoles report characters, not bytes, as written in a
    // multi-byte code page: going on after that "short" write would repeat
    // the tail of the line. A console takes the whole line or fails, so a
    // text of several lines goes to it a line at a time: a failure stops at
    // its own line, as separate writes would. CR LF are single bytes in
    // every code page.
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t cut = bytes.find("\r\n", start);
      const std::size_t end = cut == std::string::npos ? bytes.size() : cut + 2;
      DWORD written = 0;
      if (!WriteFile(handle, bytes.data() + start,
                     static_cast<DWORD>(end - start), &written, nullptr)) {
        return LastError();
      }
      start = end;
    }
    return {};
  }
  std::size_t done = 0;
  return WriteAll(handle, bytes.data(), bytes.size(), done);
}

// --- Folders and files by name ---------------------------------------------

bool FolderExists(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateOneFolder(const Entry& path) {
  return CreateDirectoryW(Wide(path.Path()), nullptr) != 0;
}

bool FileExists(const std::u16string& path) {
  ErrorCode ignored;
  return FileExists(path, ignored);
}

bool FileExists(const std::u16string& path, ErrorCode& error) {
  const DWORD attributes = GetFileAttributesW(Wide(path));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  const DWORD code = GetLastError();
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
    error = FromNative(code);
  }
  return false;
}

bool EntryIsLink(const Entry& path) {
  return IsReparsePoint(GetFileAttributesW(Wide(path.Path())));
}

bool CopyFileReplace(const Entry& from_entry, const Entry& to_entry,
                     File* /*source*/) {
  const std::u16string from = from_entry.Path();
  const std::u16string to = to_entry.Path();
  // Held for reading without FILE_SHARE_DELETE, the source cannot be renamed
  // or replaced by a link until CopyFileW has read it by name.
  const Handle source(CreateFileW(
      Wide(from), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source.valid()) return false;
  const DWORD attributes = HandleAttributes(source.get());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // CopyFileW would write through a link at the target.
  if (IsReparsePoint(GetFileAttributesW(Wide(to)))) return false;
  return CopyFileW(Wide(from), Wide(to), FALSE) != 0;
}

bool MoveFileReplace(const Entry& from, const Entry& to) {
  const std::u16string source = from.Path();
  return IsPlainFile(source) && MoveByName(source, to.Path());
}

bool SetAsideEntry(const Entry& from, const Entry& to) {
  // MoveFileExW moves a reparse point itself.
  return MoveByName(from.Path(), to.Path());
}

bool RenameOver(const std::u16string& from, const std::u16string& to,
                ErrorCode& error) {
  if (MoveByName(from, to)) return true;
  error = LastError();
  return false;
}

// --- Directory search --------------------------------------------------------

struct FileSearch::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  // FindFirstFileW delivers the first entry with the handle; it waits in
  // `data` for the first Next().
  bool first_pending = false;
};

FileSearch::FileSearch(const std::u16string& pattern)
    : state_(std::make_unique<State>()) {
  state_->handle = FindFirstFileW(Wide(pattern), &state_->data);
  state_->first_pending = state_->handle != INVALID_HANDLE_VALUE;
}

FileSearch::FileSearch(const Folder& folder, std::u16string_view wildcard)
    : state_(std::make_unique<State>()) {
  if (!folder.is_open()) return;
  state_->handle = FindFirstFileW(
      Wide(folder.path() + std::u16string(wildcard)), &state_->data);
  state_->first_pending = state_->handle != INVALID_HANDLE_VALUE;
}

FileSearch::~FileSearch() = default;

bool FileSearch::Next(DirEntry& entry) {
  if (state_->handle == INVALID_HANDLE_VALUE) return false;
  if (state_->first_pending) {
    state_->first_pending = false;
  } else if (!FindNextFileW(state_->handle, &state_->data)) {
    // ERROR_NO_MORE_FILES and any other error alike end the search.
    return false;
  }
  const WIN32_FIND_DATAW& data = state_->data;
  entry.name = FromWide(data.cFileName);
  entry.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A reparse point is no regular file, whatever size it shows.
  entry.is_regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT |
                                               FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     !entry.is_folder;
  entry.size = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                   ? 0
                   : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                         data.nFileSizeLow;
  return true;
}

// --- Open files ----------------------------------------------------------

static_assert(sizeof(std::intptr_t) == sizeof(HANDLE));

namespace {

DWORD ShareMode(Sharing sharing) {
  switch (sharing) {
    case Sharing::kNone:
      break;
    case Sharing::kRead:
      return FILE_SHARE_READ;
    case Sharing::kAll:
      return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  return 0;
}

// The volume's serial number, as GetFileInformationByHandle gives it. Wine
// answers it through its mount manager, another process (milliseconds), so
// a held folder asks once for all of its files.
bool VolumeSerial(HANDLE handle, std::uint64_t& volume) {
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr,
                                     nullptr, nullptr, 0)) {
    return false;
  }
  volume = serial;
  return true;
}

// The file index, as GetFileInformationByHandle gives it, without its
// question about the volume.
bool FileIndex(HANDLE handle, std::uint64_t& index) {
  IO_STATUS_BLOCK status;
  FILE_INTERNAL_INFORMATION info;
  if (NtQueryInformationFile(handle, &status, &info, sizeof info,
                             FileInternalInformation) < 0) {
    return false;
  }
  index = static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
  return true;
}

// `volume` is the file's volume serial number when known, or 0.
bool HandleIdentity(HANDLE handle, std::uint64_t volume,
                    FileIdentity& identity) {
  FILE_BASIC_INFO times;
  FILE_STANDARD_INFO standard;
  std::uint64_t file = 0;
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &times,
                                    sizeof times) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      !FileIndex(handle, file) ||
      (volume == 0 && !VolumeSerial(handle, volume))) {
    return false;
  }
  identity = {volume, file,
              static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
              times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
  return true;
}

}  // namespace

File File::Open(const Entry& entry, Access access, Sharing sharing,
                Disposition disposition, ErrorCode& error) {
  const std::u16string path = entry.Path();
  DWORD desired = 0;
  switch (access) {
    case Access::kRead:
      desired = GENERIC_READ;
      break;
    case Access::kWrite:
      desired = GENERIC_WRITE;
      break;
    case Access::kReadWrite:
      desired = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  // CREATE_ALWAYS would replace a reparse point itself; refused instead, as
  // one met by the open is. The other disposition opens a reparse point
  // itself, and the handle shows it.
  if (disposition == Disposition::kCreateAlways &&
      IsReparsePoint(GetFileAttributesW(Wide(path)))) {
    error = LinkOrSpecial();
    return File();
  }
  const HANDLE handle = CreateFileW(
      Wide(path), desired, ShareMode(sharing), nullptr,
      disposition == Disposition::kCreateAlways ? CREATE_ALWAYS : OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastError();
    // A link to a folder fails the open as a folder would; it is still
    // refused as a link.
    if (IsReparsePoint(GetFileAttributesW(Wide(path)))) error = LinkOrSpecial();
    return File();
  }
  File file(reinterpret_cast<std::intptr_t>(handle),
            entry.folder() != nullptr ? entry.folder()->volume_ : 0);
  // A device such as NUL has no file information; it is no reparse point.
  const DWORD attributes = HandleAttributes(handle);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    error = LinkOrSpecial();
    return File();
  }
  return file;
}

bool File::Touch(const std::u16string& path, File& /*opened*/, bool& created,
                 ErrorCode& error) {
  created = false;
  // One open: OPEN_ALWAYS keeps an existing file's content and creates a
  // missing one, and opens a reparse point itself, which the handle then
  // shows; a folder of the name fails with ERROR_ACCESS_DENIED, as an open
  // of either kind would.
  const Handle file(CreateFileW(
      Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!file.valid()) {
    error = LastError();
    return false;
  }
  const DWORD attributes = HandleAttributes(file.get());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    error = LinkOrSpecial();
    return false;
  }
  return true;
}

bool File::HoldAlone(const std::u16string& path, ErrorCode& error) {
  // A share mode is fixed at the open, and this handle would conflict with
  // one of share mode 0: it goes first. The file stays where it was.
  const std::uint64_t volume = volume_;
  Release();
  *this = Open(path, Access::kRead, Sharing::kNone, Disposition::kOpenExisting,
               error);
  volume_ = volume;
  return is_open();
}

bool File::MakeEmpty(ErrorCode& error) {
  ErrorCode unused;
  if (!Seek(0, unused) || !SetEndOfFile(ToHandle(handle_))) {
    error = LastError();
    return false;
  }
  return true;
}

bool File::is_open() const noexcept { return handle_ != -1; }

std::size_t File::Read(void* data, std::size_t size, ErrorCode& error) {
  DWORD read = 0;
  if (!ReadFile(ToHandle(handle_), data,
                static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)),
                &read, nullptr)) {
    error = LastError();
    return 0;
  }
  return read;
}

std::size_t File::Write(const void* data, std::size_t size, ErrorCode& error) {
  std::size_t done = 0;
  const ErrorCode failure = WriteAll(ToHandle(handle_), data, size, done);
  if (failure) error = failure;
  return done;
}

bool File::GetSize(std::uint64_t& size, ErrorCode& error) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(ToHandle(handle_), &length)) {
    error = LastError();
    return false;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return true;
}

bool File::Seek(std::uint64_t offset, ErrorCode& error) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(ToHandle(handle_), distance, nullptr, FILE_BEGIN)) {
    error = LastError();
    return false;
  }
  return true;
}

ErrorCode File::Contended() const noexcept { return {}; }

bool File::Identity(FileIdentity& identity) const {
  return HandleIdentity(ToHandle(handle_), volume_, identity);
}

bool File::Close(ErrorCode& error) {
  if (handle_ == -1) return true;
  if (CloseHandle(ToHandle(std::exchange(handle_, -1))) == 0) {
    error = LastError();
    return false;
  }
  return true;
}

// --- Files by identity, and a scratch file beside another (veltra-pack) -----

namespace {

// The volume and file index of the file at `path`, links followed; false
// when it cannot be opened for that.
bool IdentityOf(const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // No access asked for, every sharing granted: only the attributes are read,
  // so even a file open elsewhere without sharing can be looked at.
  const HANDLE handle = CreateFileW(
      Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  return known;
}

}  // namespace

bool EntryIdentity(const Entry& path, FileIdentity& identity) {
  const HANDLE handle = CreateFileW(
      Wide(path.Path()), 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = HandleIdentity(
      handle, path.folder() != nullptr ? path.folder()->volume_ : 0, identity);
  CloseHandle(handle);
  return known;
}

bool SameFile(const std::u16string& first, const std::u16string& second) {
  BY_HANDLE_FILE_INFORMATION a, b;
  return IdentityOf(first, a) && IdentityOf(second, b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool CreateFreshFile(const std::u16string& stem, std::u16string& path,
                     ErrorCode& error) {
  for (unsigned long number = 0;; ++number) {
    path = number == 0 ? stem : stem + Decimal(number);
    // CREATE_NEW fails on any entry of the name; a reparse point there is
    // not followed.
    const HANDLE handle = CreateFileW(
        Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      return true;
    }
    error = LastError();
    // A folder of the name gives ERROR_ACCESS_DENIED rather than
    // ERROR_FILE_EXISTS: any entry that is there takes the name.
    const bool taken =
        error.native == ERROR_FILE_EXISTS ||
        error.native == ERROR_ALREADY_EXISTS ||
        GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
    if (!taken) return false;
  }
}

bool RemoveFile(const std::u16string& path) {
  return DeleteFileW(Wide(path)) != 0;
}

// --- Held folders -----------------------------------------------------------

namespace {

// `path` without the separators at its end, but for a root ("C:\\"), which
// names another folder without its separator.
std::u16string FolderName(std::u16string path) {
  while (path.size() > 1 && path.back() == u'\\' &&
         path[path.size() - 2] != u':' && path[path.size() - 2] != u'\\') {
    path.pop_back();
  }
  return path;
}

std::u16string FolderText(std::u16string text) {
  if (text.empty() || text.back() != u'\\') text += u'\\';
  return text;
}

// FILE_LIST_DIRECTORY, a data access, makes the missing FILE_SHARE_DELETE
// bind others: an open of only attributes would not.
HANDLE OpenFolderHandle(const std::u16string& named, DWORD flags) {
  return CreateFileW(Wide(named), FILE_LIST_DIRECTORY,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

Folder Folder::OpenReal(const Entry& path, ErrorCode& error) {
  const std::u16string named = FolderName(path.Path());
  std::u16string text = FolderText(named);
  // Wine shows a Unix link to a folder as a reparse point by name only, not
  // through the handle; Windows does both.
  const DWORD attributes = GetFileAttributesW(Wide(named));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = LastError();
    return Folder(-1, text);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      IsReparsePoint(attributes)) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  const HANDLE handle = OpenFolderHandle(named, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastError();
    return Folder(-1, text);
  }
  Folder folder(reinterpret_cast<std::intptr_t>(handle), text);
  const DWORD held = HandleAttributes(handle);
  if (held == INVALID_FILE_ATTRIBUTES ||
      (held & FILE_ATTRIBUTE_DIRECTORY) == 0 || IsReparsePoint(held)) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  // Left at 0 (asked of each file) when the volume does not say.
  VolumeSerial(handle, folder.volume_);
  return folder;
}

Folder Folder::OpenAsGiven(const std::u16string& path, ErrorCode& error) {
  std::u16string text = FolderText(path);
  const HANDLE handle = OpenFolderHandle(FolderName(path), 0);
  if (handle == INVALID_HANDLE_VALUE) {
    error = LastError();
    return Folder(-1, text);
  }
  Folder folder(reinterpret_cast<std::intptr_t>(handle), text);
  const DWORD held = HandleAttributes(handle);
  if (held == INVALID_FILE_ATTRIBUTES ||
      (held & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = LinkOrSpecial();
    return Folder(-1, text);
  }
  // Left at 0 (asked of each file) when the volume does not say.
  VolumeSerial(handle, folder.volume_);
  return folder;
}

bool Folder::is_open() const noexcept { return handle_ != -1; }

bool Folder::StillAt(const Entry& entry) const {
  FileIdentity named;
  FileIdentity held;
  return is_open() && EntryIdentity(FolderName(entry.Path()), named) &&
         HandleIdentity(ToHandle(handle_), volume_, held) &&
         named.SameObject(held);
}

bool Folder::MoveInto(const Entry& from, const std::u16string& name) const {
  return is_open() && MoveFileReplace(from, path_ + name);
}

void Folder::Close() noexcept {
  if (handle_ == -1) return;
  CloseHandle(ToHandle(handle_));
  handle_ = -1;
}

}  // namespace veltra::platform
