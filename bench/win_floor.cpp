// The Windows floor of the benchmark (cross-built with mingw-w64, run under
// Wine by pass_bench): the steps that veltra-light.exe takes for each packet
// of a data or image pass, with the same checks and in the same order, done
// the plainest way with Win32 calls and zlib, one packet after another, on
// one thread. It is the Windows counterpart of bench/floor.h and is run on
// good packets only, so it stops at the first failure instead of reporting
// it as the program would.
//
//   win_floor MODE INBOX\ RECEIVE\      (MODE: d for data, i for images)
//
// What it keeps of the program's behaviour: a file is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when its handle shows a reparse
// point or a folder, so nothing is read or written through a link (as
// floor.h's O_NOFOLLOW refuses one at every open: the touch's and the
// output's too, where an existing file was opened); a name
// that CREATE_ALWAYS or CopyFileW would replace or write through is looked
// at first; the packet is held without FILE_SHARE_DELETE while CopyFileW
// copies it by name, and decoded under share mode 0; the touch shares read
// access; the output is created with share mode 0; every close of an output
// is checked; the stream is decoded to its end, so its trailer is always
// tested; the size comes from the output's handle; the console lines are
// the program's, in the ANSI code page. Reads of 65,536 bytes, one write a
// chunk of 61,440 bytes.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codec/packet_stream.h"

namespace {

using veltra::kBodyBufferSize;
using veltra::kChunkSize;
using veltra::kPrefixSize;

[[noreturn]] void Fail(const std::wstring& what) {
  std::fwprintf(stderr, L"win_floor: %ls (error %lu)\n", what.c_str(),
                GetLastError());
  std::exit(1);
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  // What did not reach the disk may show only here.
  void CloseOutput(const std::wstring& path) {
    if (!CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE))) {
      Fail(L"close " + path);
    }
  }

 private:
  HANDLE handle_;
};

void WriteAll(HANDLE handle, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, static_cast<DWORD>(size), &written,
                   nullptr) ||
        written == 0) {
      Fail(L"write");
    }
    bytes += written;
    size -= written;
  }
}

// Console lines as the program writes them to a file: each ended by CR LF,
// in the ANSI code page, the lines of one call in one write.
void Show(std::initializer_list<std::wstring> lines) {
  static const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring text;
  for (const std::wstring& line : lines) text.append(line).append(L"\r\n");
  std::string bytes(text.size() * 2, '\0');
  const int size = WideCharToMultiByte(
      CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
      static_cast<int>(bytes.size()), nullptr, nullptr);
  if (size <= 0) Fail(L"console text");
  WriteAll(out, bytes.data(), static_cast<std::size_t>(size));
}

bool IsLinkOrFolder(DWORD attributes) {
  return (attributes &
          (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

// An open handle on a reparse point or a folder is refused.
void CheckPlainFile(HANDLE handle, const std::wstring& path) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info,
                                    sizeof info) ||
      IsLinkOrFolder(info.FileAttributes)) {
    Fail(L"not a regular file: " + path);
  }
}

// CREATE_ALWAYS would replace a reparse point, CopyFileW write through one.
void RefuseLinkAt(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    Fail(L"a link at " + path);
  }
}

Handle OpenInput(const std::wstring& path, DWORD sharing) {
  Handle in(CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!in.valid()) Fail(L"open " + path);
  CheckPlainFile(in.get(), path);
  return in;
}

// A handle that an open with FILE_FLAG_OPEN_REPARSE_POINT gave, just now:
// a file that the open created is a new plain file, one that was there is
// asked.
void CheckOpened(HANDLE handle, const std::wstring& path) {
  if (GetLastError() == ERROR_ALREADY_EXISTS) CheckPlainFile(handle, path);
}

// The output, created (an existing one emptied) with share mode 0.
Handle CreateOutput(const std::wstring& path) {
  RefuseLinkAt(path);
  Handle out(CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.valid()) Fail(L"create " + path);
  CheckOpened(out.get(), path);
  return out;
}

// The packet's zlib stream, read from its handle after the 4-byte prefix.
class PacketDecoder {
 public:
  explicit PacketDecoder(HANDLE in) : in_(in) {
    if (inflateInit(&stream_) != Z_OK) Fail(L"inflateInit");
  }
  ~PacketDecoder() { inflateEnd(&stream_); }
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  // Content into `out` until `size` bytes are out or the stream ends;
  // returns the count.
  std::size_t Produce(unsigned char* out, std::size_t size) {
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0) {
        DWORD got = 0;
        if (!ReadFile(in_, input_, sizeof input_, &got, nullptr) || got == 0) {
          Fail(L"the body ends before its stream");
        }
        stream_.next_in = input_;
        stream_.avail_in = got;
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result != Z_OK) {
        Fail(L"inflate");
      }
    }
    return size - stream_.avail_out;
  }

  std::uint64_t RunToEnd(unsigned char* scratch, std::size_t size) {
    std::uint64_t decoded = 0;
    while (!ended_) decoded += Produce(scratch, size);
    return decoded;
  }

  void Restart() {
    LARGE_INTEGER start;
    start.QuadPart = kPrefixSize;
    if (inflateReset(&stream_) != Z_OK ||
        !SetFilePointerEx(in_, start, nullptr, FILE_BEGIN)) {
      Fail(L"restart");
    }
    stream_.avail_in = 0;
    ended_ = false;
  }

 private:
  HANDLE in_;
  z_stream stream_{};
  bool ended_ = false;
  unsigned char input_[kBodyBufferSize];
};

// Moves `count` bytes of content to `out`, a chunk a write, or only decodes
// them when `out` is null.
void MoveContent(PacketDecoder& decoder, std::uint64_t count, HANDLE out,
                 unsigned char* chunk) {
  while (count > 0) {
    const auto size = static_cast<std::size_t>(
        count < kChunkSize ? count : std::uint64_t{kChunkSize});
    if (decoder.Produce(chunk, size) != size) Fail(L"the content ends early");
    if (out != nullptr) WriteAll(out, chunk, size);
    count -= size;
  }
}

// The steps of DecompressFile: touch the target, open the packet with no
// sharing, read the prefix, create the target, decode. Returns the size of
// the target, taken from its handle before its close.
std::uint64_t FloorDecompress(const std::wstring& packet,
                              const std::wstring& target) {
  {
    // The touch: an existing file keeps its content, a missing one is made;
    // a reparse point is opened itself, never followed, and refused.
    const Handle touched(CreateFileW(
        target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!touched.valid()) Fail(L"touch " + target);
    CheckOpened(touched.get(), target);
  }
  const Handle in = OpenInput(packet, 0);
  unsigned char prefix[kPrefixSize];
  DWORD got = 0;
  if (!ReadFile(in.get(), prefix, kPrefixSize, &got, nullptr) ||
      got != kPrefixSize) {
    Fail(L"read " + packet);
  }
  std::uint64_t count = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                        static_cast<std::uint32_t>(prefix[3]) << 24;
  Handle out = CreateOutput(target);
  {
    static unsigned char chunk[kChunkSize];
    PacketDecoder decoder(in.get());
    // A prefix of 0 stands for the whole content, measured first.
    if (count == 0) {
      count = decoder.RunToEnd(chunk, sizeof chunk);
      decoder.Restart();
    }
    std::uint64_t written = 0;
    for (;;) {
      MoveContent(decoder, written, nullptr, chunk);
      MoveContent(decoder, count, out.get(), chunk);
      const std::uint64_t rest = decoder.RunToEnd(chunk, sizeof chunk);
      // Whole multiples of 2^32 are content that the prefix could not count.
      if (rest == 0 || rest % (std::uint64_t{1} << 32) != 0) break;
      decoder.Restart();
      written = count;
      count = rest;
    }
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(out.get(), &size)) Fail(L"size of " + target);
  out.CloseOutput(target);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The packet copy of the passes: CopyFileW, while the source is held without
// FILE_SHARE_DELETE, so that it cannot be renamed or swapped for a link.
void FloorCopy(const std::wstring& from, const std::wstring& to) {
  const Handle held = OpenInput(from, FILE_SHARE_READ | FILE_SHARE_WRITE);
  RefuseLinkAt(to);
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) Fail(L"copy " + from);
}

std::uint64_t SizeOf(const std::wstring& path) {
  const Handle file = OpenInput(path, FILE_SHARE_READ);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) Fail(L"size of " + path);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Moves a packet aside while no other process has it open; MoveFileExW
// moves a reparse point itself.
void MoveAside(const std::wstring& from, const std::wstring& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Fail(L"move " + from);
  }
}

struct Pass {
  const wchar_t* sub;     // inbox sub-folder of the packets, and of the copies
  const wchar_t* target;  // receive-tree folder of the decompressed files
  const wchar_t* first;
  const wchar_t* last;
  bool images;
};

constexpr Pass kDataPass{L"", L"xml\\", L"Decompressing data packets ",
                         L"Data packets decompressed.", false};
constexpr Pass kImagePass{L"images\\", L"images\\imgs\\",
                          L"Decompressing image packets ",
                          L"Images decompressed.", true};

constexpr const wchar_t* kReceiveTree[] = {L"",
                                           L"attachments",
                                           L"attachments\\attach",
                                           L"attachments\\log",
                                           L"fileattachments",
                                           L"fileattachments\\attach",
                                           L"fileattachments\\log",
                                           L"images",
                                           L"images\\imgs",
                                           L"images\\log",
                                           L"log",
                                           L"log\\trace",
                                           L"xml",
                                           L"empty"};

// As pass_bench's TargetName: NAME.pkt gives NAME.xml; BASE$-$EXT + site
// numbers + .pkt gives BASE + site numbers + . + EXT.
std::wstring TargetName(const Pass& pass, const std::wstring& name) {
  const std::wstring stem = name.substr(0, name.size() - 4);
  if (!pass.images) return stem + L".xml";
  const std::size_t separator = stem.find(L"$-$");
  const std::wstring rest = stem.substr(separator + 3);
  return stem.substr(0, separator) + rest.substr(rest.size() - 6) + L"." +
         rest.substr(0, rest.size() - 6);
}

// The packets of the listed folder in the search's order; an empty packet
// or a reparse point is moved to the empty folder, folders are passed over.
std::vector<std::wstring> ListPackets(const std::wstring& listed,
                                      const std::wstring& empty) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileW((listed + L"*.pkt").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const bool empty_packet =
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (data.nFileSizeHigh == 0 && data.nFileSizeLow == 0);
    if (empty_packet) {
      MoveAside(listed + data.cFileName, empty + data.cFileName);
    } else {
      names.emplace_back(data.cFileName);
    }
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return names;
}

void FloorPass(const Pass& pass, const std::wstring& inbox,
               const std::wstring& receive) {
  Show({L"Veltra light starts"});
  Show({L"Initialization"});
  Show({L"Creating directories"});
  for (const wchar_t* folder : kReceiveTree) {
    CreateDirectoryW((receive + folder).c_str(), nullptr);
  }
  const std::wstring empty = receive + L"empty\\";
  Show({pass.first});
  const std::wstring listed = inbox + pass.sub;
  Show({L"Getting file list  " + listed + L"*.pkt"});
  // A category's inbox folder is read only when it is not a link.
  if (pass.images) {
    const DWORD attributes =
        GetFileAttributesW(listed.substr(0, listed.size() - 1).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      Fail(L"not a folder: " + listed);
    }
  }
  for (const std::wstring& name : ListPackets(listed, empty)) {
    Show({L"Decompressing " + name});
    const std::wstring packet = listed + name;
    const std::wstring copy = receive + pass.sub + name;
    FloorCopy(packet, copy);
    const std::wstring target = receive + pass.target + TargetName(pass, name);
    const std::uint64_t size = FloorDecompress(packet, target);
    if (pass.images) continue;
    Show({L"File has been decompressed.", L"Decompressed file : " + target});
    // A packet set aside is never handled again: its copy must be whole.
    if (size == 0 && SizeOf(copy) == SizeOf(packet)) {
      Show({L"Zero size file. (Moving it to Empty folder) " + name});
      MoveAside(packet, empty + name);
    }
  }
  Show({pass.last});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) Fail(L"usage: win_floor d|i INBOX\\ RECEIVE\\");
  const std::wstring mode = argv[1];
  if (mode != L"d" && mode != L"i") Fail(L"no pass " + mode);
  FloorPass(mode == L"d" ? kDataPass : kImagePass, argv[2], argv[3]);
  return 0;
}
