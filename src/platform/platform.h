// The one interface between the program and the operating system.
//
// Everything here speaks UTF-16 texts (`std::u16string`), byte buffers and
// 64-bit sizes. Exactly one implementation is linked: the posix_*.cpp files
// or the win32_*.cpp files.
//
// A failure is an `ErrorCode`, the native code captured at the failing call.
// A call that acts (creates, copies, moves, writes, seeks, closes, ...)
// returns a `Result`: ok(), or failed() with its ErrorCode. A call that
// makes something (an open File or Folder, a text) or answers a question
// returns that, and sets an `ErrorCode&` where a failure must be told from
// the answer. Every such result is [[nodiscard]]: one that the program's
// rules leave unchecked is dropped at its call with `static_cast<void>(...)`
// and a comment naming the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltra::platform {

#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
// Characters that end a parent folder text in the folder-creation walk.
inline constexpr std::u16string_view kParentSeparators = u"\\:";
// Longest path the codec's touch step accepts (MAX_PATH less the terminator).
inline constexpr std::size_t kMaxTouchPathLength = 259;
// Windows file-name rules: names such as NUL or com1.txt open a device, and
// trailing dots and blanks of a name are dropped.
inline constexpr bool kWindowsFileNames = true;
// The smallest packet, in bytes of the listing, that is worth decoding ahead
// on another thread. Under Wine every file call of a worker is a request to
// the one wineserver that also serves the committer, and a smaller packet
// decodes in less time than a worker's opens and reads cost the run: pool
// against committer alone broke even at packets of about 50 KiB of XML-like
// and 60 KiB of image content, and gained 15 % at 100-120 KiB.
inline constexpr std::uint64_t kSmallestPacketToDecodeAhead = 64 << 10;
#else
inline constexpr char16_t kPathSeparator = u'/';
inline constexpr std::u16string_view kParentSeparators = u"/";
// No fixed limit: the kernel reports ENAMETOOLONG itself.
inline constexpr std::size_t kMaxTouchPathLength = std::u16string::npos;
inline constexpr bool kWindowsFileNames = false;
// Every packet: a worker's file calls are system calls of its own, and
// decoding even 1-8 KiB packets ahead gains.
inline constexpr std::uint64_t kSmallestPacketToDecodeAhead = 0;
#endif

// The meaning of a native error code, as far as the program's messages care.
enum class ErrorKind {
  kNone,
  kFileNotFound,      // Windows 2; ENOENT of the file itself
  kPathNotFound,      // Windows 3; missing folder, name too long
  kTooManyOpenFiles,  // Windows 4; EMFILE, ENFILE
  kAccessDenied,      // Windows 5; EACCES, EPERM, EROFS, EISDIR
  kSharingViolation,  // Windows 32; a lease refused or met on POSIX
  // A link, or an entry of another kind than the one asked for (a FIFO,
  // socket or device where a regular file is opened; a file where a folder
  // is): refused without reading through it.
  kLinkOrSpecial,
  kOther,
};

// A failed call: what it means, and the native code (GetLastError() on
// Windows, errno on POSIX) that "I/O error N" and the system's text show.
// A default ErrorCode is no failure; true when it holds one.
struct ErrorCode {
  ErrorKind kind = ErrorKind::kNone;
  std::uint32_t native = 0;

  explicit operator bool() const noexcept { return kind != ErrorKind::kNone; }
};

// The outcome of a call that acts: success, or the failure's ErrorCode. It
// converts to nothing, so that each test of it says what it asks (ok() or
// failed()), and it must not be dropped unseen.
class [[nodiscard]] Result {
 public:
  Result() noexcept = default;
  // A default (empty) ErrorCode is a success.
  Result(ErrorCode error) noexcept : error_(error) {}  // NOLINT: implicit

  bool ok() const noexcept { return !error_; }
  bool failed() const noexcept { return static_cast<bool>(error_); }
  ErrorCode error() const noexcept { return error_; }

 private:
  ErrorCode error_;
};

// The system's text for the code with trailing blanks, line breaks and full
// stops removed; for kLinkOrSpecial "The file is a link or not a regular
// file".
std::u16string ErrorText(ErrorCode code);

class Folder;

// An entry by name: a whole path, or a name inside a held folder (Folder
// below). Inside a held folder POSIX works relative to its descriptor
// (openat, fstatat, renameat, mkdirat), so that a folder of the path that is
// swapped for a link or moved after it was opened changes nothing; Windows
// works by the joined path while the held handle keeps the folder from being
// renamed or replaced. The folder must outlive the entry.
class Entry {
 public:
  // A path; a relative one counts from the current directory. Implicit:
  // every path names an entry.
  Entry(std::u16string path) : name_(std::move(path)) {}  // NOLINT
  Entry(const char16_t* path) : name_(path) {}            // NOLINT
  Entry(const Folder& folder, std::u16string name)
      : folder_(&folder), name_(std::move(name)) {}

  // Null for a whole path.
  const Folder* folder() const noexcept { return folder_; }
  // The name inside the folder, or the whole path.
  const std::u16string& name() const noexcept { return name_; }
  // The folder's text joined with the name: the path that messages show.
  std::u16string Path() const;

 private:
  const Folder* folder_ = nullptr;
  std::u16string name_;
};

// --- Process -------------------------------------------------------------

// Called first thing by main(): records argv (POSIX) and sets the process
// up for unattended work (on POSIX: a failed write to a closed pipe is an
// error, not a fatal signal, and so is another process's attempt to open a
// file that this one holds with Sharing::kNone).
void StartProcess(int argc, char** argv);

// The command line. On Windows `text` is GetCommandLineW() and `split` is
// false: the program splits it by its own rules. On POSIX the arguments
// arrive split (argv[0] included) and `split` is true.
struct CommandLine {
  bool split = false;
  std::u16string text;
  std::vector<std::u16string> arguments;
};
CommandLine GetProcessCommandLine();

// The process's current directory as the system reports it (no trailing
// separator except at a root). Empty, with `error` set, when it cannot be
// read (on POSIX: it has been removed, or a folder above it cannot be
// searched).
[[nodiscard]] std::u16string CurrentDirectory(ErrorCode& error);

// `path` made absolute against the current directory (GetFullPathNameW on
// Windows; on POSIX the current directory joined in front of a relative path).
std::u16string FullPath(const std::u16string& path);

// Bytes in the system's ANSI code page (Windows) or in UTF-8 (POSIX, where
// bytes that are not UTF-8 are kept as lone surrogates) decoded to UTF-16.
std::u16string DecodeAnsi(std::string_view bytes);

// The number of processors this process may run on: its affinity mask and,
// on Linux, the CPU quota of its control group (cgroup v2 cpu.max, rounded
// up). At least 1.
unsigned UsableCores();

// Runs `body` on a new thread named `name` (up to 15 characters; POSIX, for
// tools such as top and the tests' fault library). POSIX: the thread takes
// no signal, so the process's signals (a lease break among them) reach the
// main thread.
std::thread StartThread(const char* name, std::function<void()> body);

// The value of the environment variable `name`; empty when it is not set or
// set to nothing. POSIX decodes its bytes as DecodeUtf8 does; Windows reads
// it with GetEnvironmentVariableW.
std::u16string EnvironmentVariable(const std::u16string& name);

// The system's clock: milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t UtcMilliseconds();

// --- Console ---------------------------------------------------------------

enum class StdStream { kOutput, kError };

// Writes `text` (line break included) to the stream at once. Windows: the
// console's output code page when the stream is a console, the ANSI code page
// otherwise. POSIX: UTF-8. Returns no failure, or that of the failed write.
Result WriteStd(StdStream stream, std::u16string_view text);

// --- Folders and files by name ---------------------------------------------

// True for an existing folder; a link to a folder counts as one.
[[nodiscard]] bool FolderExists(const std::u16string& path);
// Creates one folder whose parent exists. A failure if it cannot (it exists,
// the parent is missing, no rights).
Result CreateOneFolder(const Entry& path);
// True for an existing entry that is not a folder.
[[nodiscard]] bool FileExists(const std::u16string& path);
// The same, telling a missing entry from a test that failed: false with
// `error` set when the system could not say (I/O error, no rights, ...).
[[nodiscard]] bool FileExists(const std::u16string& path, ErrorCode& error);

// True when the entry `path` names is itself a link: a symbolic link
// (Windows: any reparse point, junctions included). `path` must not end in
// a separator, which would follow the link.
[[nodiscard]] bool EntryIsLink(const Entry& path);
// Copies `from` to `to`, replacing an existing file `to`. A failure if not;
// a failed copy may leave a partial `to`. Windows (CopyFileW) gives `to` the
// attributes of `from`; POSIX keeps those of an existing `to` and creates a
// new one with mode 0666 less the umask. A link or special file at either
// name is refused (a failure), never read or written through: POSIX opens both
// as File::Open does; Windows holds the source open (without following a
// reparse point, and without FILE_SHARE_DELETE, so that it cannot be
// swapped) while CopyFileW copies it, and refuses a reparse point at `to`.
//
// With `source`, POSIX leaves the source open there once it was opened (also
// when the copy then fails), positioned at its start, so that it need not be
// opened and looked at again to be read; Windows leaves `source` closed.
class File;
Result CopyFileReplace(const Entry& from, const Entry& to,
                       File* source = nullptr);
// Renames the regular file `from` to `to`, replacing an existing file `to`.
// Never falls back to copy and delete, so it fails across volumes. Fails
// also while another process has `from` open (Windows share modes;
// a write lease on POSIX, where one can be had). A `to` that another process
// holds open is replaced on POSIX (that process keeps the old file) and
// refused on Windows. A `from` that is a link or not a regular file is
// refused and never opened (POSIX opens it for the lease as File::Open does).
Result MoveFileReplace(const Entry& from, const Entry& to);
// Moves the entry `from` itself to `to`, replacing: a regular file as
// MoveFileReplace moves it; a link (the link, not what it names), FIFO,
// socket or device by a plain rename, never opened.
Result SetAsideEntry(const Entry& from, const Entry& to);

// Renames the entry `from` over `to`, replacing a file `to`, with a plain
// rename (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING), nothing
// opened: for files of the program's own making.
Result RenameOver(const std::u16string& from, const std::u16string& to);
// Replaces the file `path` with one that holds `bytes`, so that a reader
// sees either the old file or the whole new one: writes them into
// `path` + ".tmp" in the same folder (created, or emptied when left from
// before; never through a link at the name), closes it, a failed close
// counting as a failed write, and renames it over `path` (RenameOver). The
// failure of the first step that fails; the temporary file is then removed.
Result ReplaceFileContent(const std::u16string& path, std::string_view bytes);

// --- Directory search --------------------------------------------------------

struct DirEntry {
  std::u16string name;     // the long file name, no folder part
  bool is_folder = false;  // a link to a folder counts as a folder
  // From the directory listing; no file is opened. 0 for an entry that is
  // not a regular file.
  std::uint64_t size = 0;
  // False for a link (Windows: a reparse point), FIFO, socket or device.
  bool is_regular = false;
};

// One search over one folder: `pattern` is a folder text ending in the path
// separator, followed by a wildcard name (`*` and `?`). Windows matches as
// FindFirstFileW does; POSIX matches `*` and `?` without regard to ASCII case.
// Entries come in the system's order, "." and ".." among them as folders.
// Released by the destructor.
// Links and special files are never taken for what they name: an entry that
// is not a regular file (a symbolic link, a FIFO, a socket, a device) is
// listed with size 0, whatever size the system gives it (a link's own size
// is the length of its target text). Only whether an entry is a folder may
// follow a link: a link to a folder is a folder. Windows: FindFirstFileW
// reports a link's own entry, a directory link or junction as a folder, and
// every reparse point that is not a folder is listed with size 0. POSIX
// looks at each entry itself (fstatat with AT_SYMLINK_NOFOLLOW) and follows
// a link only to learn whether it names a folder. An entry that cannot be
// looked at (gone since the folder was read, or any failure of that call)
// is not listed at all: it is left for a later search, never taken for an
// empty file.
class FileSearch {
 public:
  explicit FileSearch(const std::u16string& pattern);
  // The entries of the held `folder` that match `wildcard` (a name with `*`
  // and `?`); POSIX reads the folder through its descriptor. A closed
  // folder has none.
  FileSearch(const Folder& folder, std::u16string_view wildcard);
  ~FileSearch();
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  // The next matching entry; false when there is none or on any error.
  [[nodiscard]] bool Next(DirEntry& entry);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- Open files ----------------------------------------------------------

enum class Access { kRead, kWrite, kReadWrite };
// What other processes may do with the file while it is open. Windows share
// modes; on POSIX kNone on a file opened for reading takes a read lease where
// the kernel grants one, so that a file another process is writing is refused.
// kAll lets others read, write, rename and delete the file meanwhile
// (Windows), and takes no lease (POSIX): for reading a file ahead of its
// turn without standing in anyone's way.
enum class Sharing { kNone, kRead, kAll };
// kCreateAlways creates the file or empties an existing one.
enum class Disposition { kOpenExisting, kCreateAlways };

// An open file; the destructor closes it.
//
// Open never follows a link at the file itself (links at the folders of the
// path are followed), so that nothing is read or written through a link put
// in a file's place, and never blocks: a link is refused with
// kLinkOrSpecial. An open for reading only (an input, such as a packet)
// takes regular files alone: a FIFO, socket, device or folder is refused
// the same way. A folder opened for writing gives kAccessDenied. POSIX
// opens with O_NOFOLLOW | O_NONBLOCK; for reading it looks at the entry
// first (fstatat with AT_SYMLINK_NOFOLLOW) and checks with fstat that the
// open file is that same regular file. Windows refuses a reparse point at
// the name, opens with FILE_FLAG_OPEN_REPARSE_POINT and refuses a handle on
// a reparse point or a folder.
struct FileIdentity;

class File {
 public:
  File() noexcept = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens or creates `path`. On failure returns a closed File and sets error.
  [[nodiscard]] static File Open(const Entry& path, Access access,
                                 Sharing sharing, Disposition disposition,
                                 ErrorCode& error);

  // Opens the file `path` for writing, never through a link at the name, as
  // Open opens: an existing file keeps its content, a missing one is created
  // empty. A failure when it cannot. POSIX leaves the file open
  // for reading and writing in `opened`, to be the output (`created` tells
  // that this call created it: O_EXCL shows it, so it needs no look and no
  // emptying), locked as its one writer until closed (an exclusive
  // open-file-description lock, F_OFD_SETLK): while another open of the file
  // holds that lock, the call fails with kSharingViolation, as a second open
  // without sharing does on Windows. Windows closes it again.
  static Result Touch(const std::u16string& path, File& opened, bool& created);
  // Holds a file opened for reading as an open with Sharing::kNone holds it
  // from the start: POSIX takes the read lease on this descriptor; Windows
  // opens `path` again with share mode 0 in its place. A failure
  // (kSharingViolation: another process has it) when it cannot.
  Result HoldAlone(const std::u16string& path);
  // Empties the open file when it has content, as Disposition::kCreateAlways
  // does at the open.
  Result MakeEmpty();

  [[nodiscard]] bool is_open() const noexcept;
  // Reads up to `size` bytes at the current position. Returns the count, 0 at
  // the end of the file; a failed read returns 0 and sets error.
  [[nodiscard]] std::size_t Read(void* data, std::size_t size,
                                 ErrorCode& error);
  // Writes all `size` bytes at the current position, or fails.
  Result Write(const void* data, std::size_t size);
  // The file's length in bytes, into `size`.
  Result GetSize(std::uint64_t& size);
  // Moves the position to `offset` bytes from the start.
  Result Seek(std::uint64_t offset);
  // No failure while this process may keep the file. A sharing violation
  // once another process has asked to open a file held with Sharing::kNone
  // for reading (POSIX: the kernel is breaking the read lease, and the file
  // is to be let go at once). Windows refuses such an open instead, so there
  // it is never a failure.
  [[nodiscard]] ErrorCode Contended() const noexcept;
  // The identity of the open file; false when it cannot be had.
  [[nodiscard]] bool Identity(FileIdentity& identity) const;
  // Closes the file and reports what the system reports: on network and FUSE
  // file systems a write-back failure (EIO, EDQUOT, ENOSPC) may show only
  // here. The file is closed either way; a closed File does nothing.
  Result Close();

 private:
  friend Result CopyFileReplace(const Entry& from, const Entry& to,
                                File* source);
  explicit File(std::intptr_t handle, std::uint64_t volume = 0) noexcept
      : handle_(handle), volume_(volume) {}
  // Closes without a report: the destructor and moves, on the error paths,
  // where the file is let go whatever the close says.
  void Release() noexcept { static_cast<void>(Close()); }
  std::intptr_t handle_ = -1;
  // Windows: the volume serial number of the held folder that the file was
  // opened in, for its identity (0: not known, asked of the file).
  std::uint64_t volume_ = 0;
};

inline File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      volume_(std::exchange(other.volume_, 0)) {}

inline File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
    volume_ = std::exchange(other.volume_, 0);
  }
  return *this;
}

inline File::~File() { Release(); }

// --- Files by identity, and a scratch file beside another (veltra-pack) -----

// What tells one state of a file from another: the file itself (device and
// inode, or volume serial number and file index), its size, and the times of
// its last write and last change (POSIX: nanoseconds; Windows: 100 ns).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  bool SameObject(const FileIdentity& other) const {
    return device == other.device && file == other.file;
  }
  bool operator==(const FileIdentity& other) const {
    return SameObject(other) && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the entry `path` itself, a link not followed; false when
// it cannot be looked at.
[[nodiscard]] bool EntryIdentity(const Entry& path, FileIdentity& identity);

// True when `first` and `second` both name existing files and these are one
// file, links followed: the same device and inode (POSIX), the same volume
// serial number and file index (Windows). False when either cannot be
// looked at.
[[nodiscard]] bool SameFile(const std::u16string& first,
                            const std::u16string& second);

// Creates a new, empty file under the first name that no entry holds among
// `stem`, stem + "1", stem + "2", ..., and closes it again; sets `path` to
// that name. Never goes through a link and never replaces an entry (a
// folder or a dangling link of that name counts as taken). The failure of
// any other kind.
Result CreateFreshFile(const std::u16string& stem, std::u16string& path);

// Removes the entry `path` itself: a file, or a link without its target;
// never a folder.
Result RemoveFile(const std::u16string& path);

// A folder held open from its check to the end of its use, so that what is
// listed, read, created and moved inside it (through Entry) is in the folder
// that was checked, not in one swapped in by name meanwhile. POSIX holds a
// descriptor (O_PATH | O_DIRECTORY) and works relative to it. Windows holds
// a handle opened with FILE_FLAG_BACKUP_SEMANTICS (and
// FILE_FLAG_OPEN_REPARSE_POINT for a real folder) without FILE_SHARE_DELETE,
// so that the folder can be neither renamed nor removed (nor replaced by a
// junction) while held, and works by name inside it. The destructor lets go.
class Folder {
 public:
  Folder() noexcept = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens `path` (a trailing separator is allowed) as a real folder. On
  // failure returns a closed Folder that keeps the folder's text, so that
  // what names an entry in it still names that path, and sets error:
  // kLinkOrSpecial when the entry is a link (Windows: a reparse point) or not a
  // folder; the system's code otherwise (kFileNotFound or kPathNotFound for a
  // missing one). `path` may be a name inside a held folder: it is then opened
  // relative to that folder.
  [[nodiscard]] static Folder OpenReal(const Entry& path, ErrorCode& error);
  // Opens the folder `path` ends in, following links (a folder the operator
  // named, such as the inbox); `path` ends in the separator. On failure
  // returns a closed Folder with its text, as OpenReal does, and sets error.
  [[nodiscard]] static Folder OpenAsGiven(const std::u16string& path,
                                          ErrorCode& error);

  [[nodiscard]] bool is_open() const noexcept;
  // The folder's text, ending in the separator (empty for a Folder never
  // opened).
  const std::u16string& path() const noexcept { return path_; }
  // Whether `entry` still names this folder itself (not a link, not another
  // folder moved into its place); false when it cannot be looked at.
  [[nodiscard]] bool StillAt(const Entry& entry) const;
  // Moves the regular file `from` into this folder under `name`, replacing
  // a file of that name there, with the rules of MoveFileReplace. A failure
  // also, always, when the folder is not open.
  Result MoveInto(const Entry& from, const std::u16string& name) const;
  // The descriptor or handle, for the platform's own use through Entry.
  std::intptr_t native_handle() const noexcept { return handle_; }
  void Close() noexcept;

 private:
  // The files of the folder take its volume for their identities.
  friend class File;
  friend bool EntryIdentity(const Entry& path, FileIdentity& identity);
  Folder(std::intptr_t handle, std::u16string path,
         std::uint64_t volume = 0) noexcept
      : handle_(handle), path_(std::move(path)), volume_(volume) {}
#ifdef _WIN32
  // The folder of a handle just opened (invalid: the open's error), once
  // the handle shows a folder, and no reparse point where `links_refused`.
  static Folder Hold(std::intptr_t handle, std::u16string text,
                     bool links_refused, ErrorCode& error);
#endif
  std::intptr_t handle_ = -1;
  std::u16string path_;  // ends in the separator; Windows moves by name
  // Windows: the volume serial number, asked once: every file of the folder
  // is on its volume (0: not known).
  std::uint64_t volume_ = 0;
};

inline Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      volume_(std::exchange(other.volume_, 0)) {}

inline Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    volume_ = std::exchange(other.volume_, 0);
  }
  return *this;
}

inline Folder::~Folder() { Close(); }

inline std::u16string Entry::Path() const {
  return folder_ == nullptr ? name_ : folder_->path() + name_;
}

}  // namespace veltra::platform
