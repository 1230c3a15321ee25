// Benchmark of whole runs of veltra-light against the floor (Linux only;
// POSIX calls to start the runs, pin them to a core and take their times and
// peak memory). One command prints the speed table, native and under Wine:
//
//   pass_bench [--rounds N] [--large-rounds N] [--huge] [--folder DIR]
//              [--windows DIR] [--wine-only | --no-wine] [PROGRAM]
//
// Variants, measured interleaved in one run:
//   pool      PROGRAM (default: the veltra-light of this build) with the
//             benchmark's own affinity, so that it may decode ahead on its
//             spare cores;
//   one core  the same binary pinned to one of those cores
//             (sched_setaffinity before exec): one usable core, no pool;
//   floor     this program's --floor: the pass's steps in plain POSIX and
//             zlib, one packet after another (floor.h), not pinned.
// Scenarios, each inbox generated once:
//   (L) one data packet of 1 GiB of mixed content (mode "d", fresh receive
//       tree), with the decoder alone as its bound: the program's decoder
//       inflating the same body in memory, in this process, with no files
//       (and zlib's own inflate doing the same, as the floor decodes);
//   (d) 20,000 data packets of 1-8 KiB of XML-like content, mode "d", on a
//       fresh receive tree,
//   (s) and again over the tree that the first run left: the everyday case,
//       since handled packets stay in the inbox;
//   (i) 2,000 image packets of 50-500 KiB of JPEG-like content (skewed random
//       bytes that deflate at its default level stores as Huffman literals,
//       so inflating them costs what real photos cost), mode "i", fresh tree;
//   (H) with --huge: one data packet of 4 GiB + 5 bytes of content behind a
//       prefix of 5, written whole; one run per variant, for its peak
//       resident set.
// Every round runs each scenario with each variant in turn, the order
// rotating from round to round so that what the host does meanwhile falls on
// all of them; (L) runs in the first --large-rounds rounds only. Every timed
// step starts after sync(), with no dirty pages of the step before, and with
// a warm page cache (dropping it needs root and would disturb the host).
// Standard output goes to a file. The first round also checks every run: exit
// status 0, standard output byte for byte the floor's, every file
// decompressed to its full size. Reported: medians of wall time, ratios to
// the floor's median, the peak resident set of each (the largest ru_maxrss
// over the rounds, from wait4), the usable core count, and each target of the
// speed table met or not (targets hold on 5 usable cores or more).
//
// Under Wine (when the Windows build is given, or --windows DIR names one):
// veltra-light.exe with its pool and on one core against the Windows floor
// (bench/win_floor.cpp), the same rounds over one packet of 256 MiB, 500
// data packets (fresh tree and second run) and 200 image packets, and the
// Win32 calls per packet of both from one traced run each (WineTable).
//
// The default run (5 rounds, all with (L); --large-rounds 3 saves about a
// minute) takes about 7-8 minutes on a busy 15-core host. FOLDER (default: a
// fresh folder under the system's temporary folder) needs about 9 GiB free
// (14 GiB with --huge); everything written there is removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZLIB_CONST  // input buffers are only read by zlib
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/packet_stream.h"
#include "floor.h"
#include "mixed_content.h"

namespace {

namespace fs = std::filesystem;
using veltra::bench::Fail;
using veltra::bench::Fd;
using veltra::bench::Show;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr double kMiB = 1024 * 1024;

// xorshift64: the same packets on every run, whatever the thread count.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull) {
    if (state_ == 0) state_ = 1;
  }
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Uniform in [low, high].
  std::size_t Between(std::size_t low, std::size_t high) {
    return low + static_cast<std::size_t>(Next() % (high - low + 1));
  }

 private:
  std::uint64_t state_;
};

std::string XmlContent(Random& random, std::size_t size) {
  static const char* const kNames[] = {"Meyer",  "Okafor", "Lindqvist",
                                       "Tanaka", "Rossi",  "Dubois"};
  static const char* const kStreets[] = {"Hauptstrasse", "Mill Lane",
                                         "Rue des Lilas", "Via Roma"};
  std::string text = "<?xml version=\"1.0\"?>\n<records>\n";
  char record[256];
  while (text.size() < size) {
    const std::uint64_t r = random.Next();
    const int length = std::snprintf(
        record, sizeof record,
        "  <rec id=\"%u\" site=\"%03u\" date=\"2024-%02u-%02u\">"
        "<name>%s</name><street>%s %u</street><amount>%u.%02u</amount>"
        "</rec>\n",
        static_cast<unsigned>(r & 0xFFFFF), static_cast<unsigned>(r >> 20) % 40,
        static_cast<unsigned>(r >> 26) % 12 + 1,
        static_cast<unsigned>(r >> 30) % 28 + 1, kNames[(r >> 35) % 6],
        kStreets[(r >> 38) % 4], static_cast<unsigned>(r >> 40) % 200 + 1,
        static_cast<unsigned>(r >> 48) % 10000,
        static_cast<unsigned>(r >> 56) % 100);
    text.append(record, static_cast<std::size_t>(length));
  }
  text.resize(size);
  return text;
}

// Bytes whose values are skewed (the larger of two draws, now and then a
// zero) but rarely repeat a string: a Huffman code saves a few per cent
// over storing them, as on the entropy-coded data of a JPEG file.
std::string ImageContent(Random& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t r = random.Next();
    const unsigned a = r & 0xFF, b = (r >> 8) & 0xFF;
    bytes[i] = static_cast<char>((r >> 16) % 16 == 0 ? 0 : std::max(a, b));
  }
  return bytes;
}

struct Written {
  std::uint64_t packet_bytes = 0;
  std::uint64_t content_bytes = 0;
};

// A packet: the content's length as 4 bytes, little-endian, then the zlib
// stream at the default level.
void WritePacket(const fs::path& path, const std::string& content,
                 std::vector<unsigned char>& body, Written& written) {
  uLongf body_size = compressBound(content.size());
  body.resize(4 + body_size);
  const std::uint32_t length = static_cast<std::uint32_t>(content.size());
  for (int i = 0; i < 4; ++i) {
    body[i] = static_cast<unsigned char>(length >> 8 * i);
  }
  if (compress2(body.data() + 4, &body_size,
                reinterpret_cast<const Bytef*>(content.data()), content.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    Fail("compress2");
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(body.data()),
            static_cast<std::streamsize>(4 + body_size));
  if (!out) Fail("cannot write " + path.string());
  written.packet_bytes += 4 + body_size;
  written.content_bytes += content.size();
}

// A pass of the program as the floor does it, with the program's lines.
struct Pass {
  const char* mode;
  const char* sub;     // inbox sub-folder of the packets, and of the copies
  const char* target;  // receive-tree folder of the decompressed files
  const char* first;   // the pass's first and last console lines
  const char* last;
  bool images;
};

constexpr Pass kDataPass{"d",
                         "",
                         "xml/",
                         "Decompressing data packets ",
                         "Data packets decompressed.",
                         false};
constexpr Pass kImagePass{"i",
                          "images/",
                          "images/imgs/",
                          "Decompressing image packets ",
                          "Images decompressed.",
                          true};

// The folders of the receive tree that the program makes before its passes.
constexpr const char* kReceiveTree[] = {"",
                                        "attachments",
                                        "attachments/attach",
                                        "attachments/log",
                                        "fileattachments",
                                        "fileattachments/attach",
                                        "fileattachments/log",
                                        "images",
                                        "images/imgs",
                                        "images/log",
                                        "log",
                                        "log/trace",
                                        "xml",
                                        "empty"};

// The target name of a packet: for data packets the name less ".pkt" plus
// ".xml"; for image packets BASE$-$EXT + site numbers + ".pkt" gives BASE +
// site numbers + "." + EXT.
std::string TargetName(const Pass& pass, const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 4);
  if (!pass.images) return stem + ".xml";
  const std::size_t separator = stem.find("$-$");
  const std::string rest = stem.substr(separator + 3);  // EXT + site numbers
  return stem.substr(0, separator) + rest.substr(rest.size() - 6) + "." +
         rest.substr(0, rest.size() - 6);
}

// The packets of a pass's inbox folder, in the folder's order. What the
// program sets aside (an empty packet, a link or special file) is moved to
// the empty folder unopened; folders are passed over.
std::vector<std::string> ListPackets(const std::string& listed,
                                     const std::string& empty) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(listed.c_str()),
                                                   closedir);
  if (!folder) Fail("cannot list " + listed);
  while (const dirent* entry = readdir(folder.get())) {
    const std::string name = entry->d_name;
    struct stat info;
    if (name.size() < 4 ||
        strcasecmp(name.c_str() + name.size() - 4, ".pkt") != 0 ||
        fstatat(dirfd(folder.get()), entry->d_name, &info,
                AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    struct stat followed;
    if (S_ISDIR(info.st_mode) ||
        (S_ISLNK(info.st_mode) &&
         fstatat(dirfd(folder.get()), entry->d_name, &followed, 0) == 0 &&
         S_ISDIR(followed.st_mode))) {
      continue;
    }
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
      names.push_back(name);
    } else {
      veltra::bench::MoveAside(listed + name, empty + name);
    }
  }
  return names;
}

// The floor of a run of one pass: its console lines, the receive tree, the
// listing, then for each packet the copy into the receive tree and the steps
// of DecompressFile; for data packets the two lines after the decode, and a
// packet of empty content moved to the empty folder once its copy is whole.
void FloorPass(const Pass& pass, const std::string& inbox,
               const std::string& receive) {
  Show({"Veltra light starts"});
  Show({"Initialization"});
  Show({"Creating directories"});
  for (const char* folder : kReceiveTree)
    fs::create_directories(receive + folder);
  const std::string empty = receive + "empty/";
  Show({pass.first});
  const std::string listed = inbox + pass.sub;
  Show({"Getting file list  " + listed + "*.pkt"});
  struct stat entry;
  // A category's inbox folder is read only when it is not a link.
  if (pass.images &&
      (lstat(listed.substr(0, listed.size() - 1).c_str(), &entry) != 0 ||
       S_ISLNK(entry.st_mode))) {
    Fail("not a folder: " + listed);
  }
  for (const std::string& name : ListPackets(listed, empty)) {
    Show({"Decompressing " + name});
    const std::string packet = listed + name;
    const std::string copy = receive + pass.sub + name;
    veltra::bench::FloorCopy(packet, copy);
    const std::string target = receive + pass.target + TargetName(pass, name);
    const std::uint64_t size = veltra::bench::FloorDecompress(packet, target);
    if (pass.images) continue;
    Show({"File has been decompressed.", "Decompressed file : " + target});
    // A packet set aside is never handled again: its copy must be whole.
    if (size == 0 && veltra::bench::IsWholeCopy(copy, packet)) {
      Show({"Zero size file. (Moving it to Empty folder) " + name});
      veltra::bench::MoveAside(packet, empty + name);
    }
  }
  Show({pass.last});
}

// An inbox of one scenario, and what a whole run over it leaves.
struct Inbox {
  const Pass* pass;
  fs::path folder;
  std::uint64_t files = 0;
  Written written;
};

// Many small packets, generated on all cores, each made and written on its
// own.
Inbox GeneratePackets(const Pass& pass, const fs::path& folder, int count,
                      std::size_t min_size, std::size_t max_size) {
  const fs::path packets = folder / pass.sub;
  fs::create_directories(packets);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Written> parts(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<unsigned char> body;
      char name[64];
      for (int i = static_cast<int>(w); i < count;
           i += static_cast<int>(workers)) {
        Random random(static_cast<std::uint64_t>(i) + 1);
        const std::size_t size = random.Between(min_size, max_size);
        // Category packets follow the name rule BASE$-$EXT + site numbers.
        std::snprintf(
            name, sizeof name,
            pass.images ? "photo%05d$-$jpg004017.pkt" : "order%05d004017.pkt",
            i);
        WritePacket(
            packets / name,
            pass.images ? ImageContent(random, size) : XmlContent(random, size),
            body, parts[w]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Inbox inbox{&pass, folder, static_cast<std::uint64_t>(count), {}};
  for (const Written& part : parts) {
    inbox.written.packet_bytes += part.packet_bytes;
    inbox.written.content_bytes += part.content_bytes;
  }
  return inbox;
}

// One data packet of `length` bytes of content behind `prefix`.
Inbox GenerateOnePacket(const fs::path& folder, std::uint64_t length,
                        std::uint32_t prefix, veltra::bench::Fill fill) {
  fs::create_directories(folder);
  const fs::path packet = folder / "large00000004017.pkt";
  veltra::bench::WritePacketStreaming(packet, length, prefix, fill);
  return {&kDataPass, folder, 1, {fs::file_size(packet), length}};
}

// One run of a variant.
struct Sample {
  double wall = 0, cpu = 0;
  long peak_kib = 0;
  int status = 0;
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `argv` with standard output to the new file `out`, on core `cpu`
// alone unless it is -1; its wall and CPU times, peak resident set and
// status.
Sample Spawn(const std::vector<std::string>& argv, const std::string& out,
             const std::string& err, int cpu) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if ((cpu >= 0 && sched_setaffinity(0, sizeof one, &one) != 0) || fd < 0 ||
        dup2(fd, STDOUT_FILENO) < 0) {
      _exit(126);
    }
    close(fd);
    if (!err.empty()) {
      const int error_fd =
          open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (error_fd < 0 || dup2(error_fd, STDERR_FILENO) < 0) _exit(126);
      close(error_fd);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  Sample sample;
  struct rusage usage;
  if (wait4(child, &sample.status, 0, &usage) != child) Fail("wait4");
  sample.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  sample.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  sample.peak_kib = usage.ru_maxrss;
  return sample;
}

bool ReadExactly(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Starts the runs from a small process of the benchmark's own, forked before
// anything is generated: a run's peak resident set (ru_maxrss) counts the
// pages of the process it was forked from, so runs forked from the benchmark
// after it generated its inboxes would each show tens of MiB more.
class Launcher {
 public:
  Launcher() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      Fail("socketpair");
    }
    pid_ = fork();
    if (pid_ < 0) Fail("fork");
    if (pid_ == 0) {
      close(ends[0]);
      Serve(ends[1]);
      _exit(0);
    }
    close(ends[1]);
    socket_ = ends[0];
  }
  ~Launcher() {
    close(socket_);
    waitpid(pid_, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Spawn, in the launcher; a run that fails ends the benchmark.
  // Standard error goes to `err` when one is given.
  Sample Run(const std::vector<std::string>& argv, const fs::path& out, int cpu,
             const fs::path& err = {}) const {
    std::vector<std::string> request = {std::to_string(cpu), out.string(),
                                        err.string()};
    request.insert(request.end(), argv.begin(), argv.end());
    std::string message;
    const auto append = [&message](std::uint32_t number) {
      message.append(reinterpret_cast<const char*>(&number), sizeof number);
    };
    append(static_cast<std::uint32_t>(request.size()));
    for (const std::string& text : request) {
      append(static_cast<std::uint32_t>(text.size()));
      message += text;
    }
    veltra::bench::WriteAll(socket_, message.data(), message.size());
    Sample sample;
    if (!ReadExactly(socket_, &sample, sizeof sample)) Fail("launcher ended");
    if (!WIFEXITED(sample.status) || WEXITSTATUS(sample.status) != 0) {
      Fail(argv[0] + " ended with status " + std::to_string(sample.status));
    }
    return sample;
  }

 private:
  static void Serve(int socket) {
    std::uint32_t count = 0;
    while (ReadExactly(socket, &count, sizeof count)) {
      std::vector<std::string> request(count);
      for (std::string& text : request) {
        std::uint32_t size = 0;
        if (!ReadExactly(socket, &size, sizeof size)) return;
        text.resize(size);
        if (!ReadExactly(socket, text.data(), size)) return;
      }
      const Sample sample =
          Spawn({request.begin() + 3, request.end()}, request[1], request[2],
                std::stoi(request[0]));
      veltra::bench::WriteAll(socket, &sample, sizeof sample);
    }
  }

  pid_t pid_ = -1;
  int socket_ = -1;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one variant on one scenario.
struct Series {
  std::vector<Sample> samples;

  double Pick(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.*field);
    return values.empty() ? NAN : Median(values);
  }
  double Wall() const { return Pick(&Sample::wall); }
  double Min() const {
    double best = INFINITY;
    for (const Sample& s : samples) best = std::min(best, s.wall);
    return best;
  }
  double Max() const {
    double worst = 0;
    for (const Sample& s : samples) worst = std::max(worst, s.wall);
    return worst;
  }
  double PeakMiB() const {
    long peak = 0;
    for (const Sample& s : samples) peak = std::max(peak, s.peak_kib);
    return static_cast<double>(peak) / 1024;
  }
};

struct Variant {
  std::string label;
  std::string key;  // names its receive tree and standard output file
  std::vector<std::string> command;  // the mode and the folders follow
  int cpu;                           // the one core it is pinned to, or -1
  bool wine = false;  // a Windows program: it is given its folders as Wine
                      // shows them (Z:\...\)
};

// The native variants; the floor is the last variant of every table.
enum { kPool, kOneCore, kFloor, kVariants };
// The Wine table's.
enum { kWineProgram, kWineOneCore, kWineFloor, kWineVariants };

// A folder as a program takes it: with a trailing separator, and for a
// Windows program under Wine on the drive Z: that Wine maps to the root.
std::string FolderText(const fs::path& folder, bool wine) {
  std::string text = folder.string() + "/";
  if (!wine) return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a run leaves must be whole: every file decompressed to its size, and
// standard output as the floor's, which names the floor's receive tree
// (`from`, as the programs show it; `to` for the run checked).
void Check(const Inbox& inbox, const fs::path& receive, const fs::path& out,
           const std::string& to, const std::string& from,
           const fs::path& floor_out) {
  std::uint64_t files = 0, bytes = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(receive / inbox.pass->target)) {
    ++files;
    bytes += entry.file_size();
  }
  if (files != inbox.files || bytes != inbox.written.content_bytes) {
    Fail("incomplete output in " + (receive / inbox.pass->target).string());
  }
  std::string expected = ReadWhole(floor_out);
  for (std::size_t at = 0; (at = expected.find(from, at)) != std::string::npos;
       at += to.size()) {
    expected.replace(at, from.size(), to);
  }
  if (ReadWhole(out) != expected) {
    Fail("standard output differs: " + out.string() + " " + floor_out.string());
  }
}

// A timed step: one scenario, on a fresh receive tree or over the tree of
// the fresh step before it.
struct Step {
  const char* key;
  const char* title;
  const Inbox* inbox;
  bool fresh;
  // One a variant, the floor's last.
  std::vector<Series> series = std::vector<Series>(kVariants);
};

class Bench {
 public:
  Bench(const Launcher& launcher, fs::path folder,
        std::vector<Variant> variants)
      : launcher_(launcher),
        folder_(std::move(folder)),
        variants_(std::move(variants)) {}

  fs::path Receive(int v) const {
    return folder_ / ("recv-" + variants_[v].key);
  }
  fs::path Out(int v) const {
    return folder_ / ("stdout-" + variants_[v].key + ".txt");
  }

  // Runs `step` with every variant, starting with variant `first`; the first
  // round checks each run.
  void Run(Step& step, int first, bool check) {
    const int count = Count();
    for (int k = 0; k < count; ++k) {
      const int v = (first + k) % count;
      if (step.fresh) fs::remove_all(Receive(v));
      fs::remove(Out(v));
      const bool wine = variants_[v].wine;
      std::vector<std::string> argv = variants_[v].command;
      argv.insert(argv.end(),
                  {step.inbox->pass->mode, FolderText(step.inbox->folder, wine),
                   FolderText(Receive(v), wine)});
      sync();
      step.series[v].samples.push_back(
          launcher_.Run(argv, Out(v), variants_[v].cpu));
    }
    if (!check) return;
    const int floor = count - 1;
    for (int v = 0; v < count; ++v) {
      const auto shown = [&](int variant) {
        std::string text = FolderText(Receive(variant), variants_[v].wine);
        text.pop_back();
        return text;
      };
      Check(*step.inbox, Receive(v), Out(v), shown(v), shown(floor),
            Out(floor));
    }
  }

  void Clear() const {
    for (int v = 0; v < Count(); ++v) {
      fs::remove_all(Receive(v));
      fs::remove(Out(v));
    }
  }

  const std::vector<Variant>& variants() const { return variants_; }
  int Count() const { return static_cast<int>(variants_.size()); }

 private:
  const Launcher& launcher_;
  fs::path folder_;
  std::vector<Variant> variants_;
};

// The mapped body as the decoder's source.
class MappedBody final : public veltra::ByteSource {
 public:
  MappedBody(const unsigned char* data, std::size_t size)
      : data_(data), size_(size) {}
  std::size_t Read(void* data, std::size_t size) override {
    const std::size_t count = std::min(size, size_ - position_);
    std::memcpy(data, data_ + position_, count);
    position_ += count;
    return count;
  }
  void Seek(std::uint64_t position) override {
    position_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(position, size_));
  }

 private:
  const unsigned char* const data_;
  const std::size_t size_;
  std::size_t position_ = 0;
};

// The decoder alone: zlib's own inflate, or the program's decoder (zlib's
// raw inflate, the header and the Adler-32 trailer its own).
enum class Decoder { kZlib, kProgram };

// The decoder inflating the packet's body, mapped into memory beforehand,
// into one buffer used again and again; its wall time.
double DecoderAlone(const fs::path& packet, std::uint64_t content,
                    std::vector<unsigned char>& buffer, Decoder decoder) {
  const Fd in(open(packet.c_str(), O_RDONLY));
  struct stat info;
  if (in.get() < 0 || fstat(in.get(), &info) != 0)
    Fail("open " + packet.string());
  const auto size = static_cast<std::size_t>(info.st_size);
  void* const mapped =
      mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.get(), 0);
  if (mapped == MAP_FAILED) Fail("mmap " + packet.string());
  const auto* const body =
      static_cast<const unsigned char*>(mapped) + veltra::kPrefixSize;
  const std::size_t body_size = size - veltra::kPrefixSize;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t decoded = 0;
  bool ended = false;
  if (decoder == Decoder::kZlib) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) Fail("inflateInit");
    z.next_in = body;
    z.avail_in = static_cast<uInt>(body_size);
    int result = Z_OK;
    while (result == Z_OK) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      result = inflate(&z, Z_NO_FLUSH);
      decoded += buffer.size() - z.avail_out;
    }
    inflateEnd(&z);
    ended = result == Z_STREAM_END;
  } else {
    MappedBody source(body, body_size);
    veltra::Inflater inflater(source, 0);
    // A short call: the stream's end (a failure raises, and the body of a
    // good packet does not give out).
    for (std::size_t got = buffer.size(); got == buffer.size();) {
      got = inflater.Produce(buffer.data(), buffer.size());
      decoded += got;
    }
    ended = true;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  munmap(mapped, size);
  if (!ended || decoded != content) Fail("decoder alone");
  return seconds;
}

// The cores this process may run on: its affinity mask, and the CPU quota
// (cgroup v2 cpu.max) of its cgroup or of one above it.
struct Cores {
  int affinity = 0;
  double quota = 0;  // in cores; 0 for none
  int usable = 0;
  int last = -1;  // the highest core of the mask
};

Cores UsableCores() {
  Cores cores;
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) Fail("sched_getaffinity");
  cores.affinity = CPU_COUNT(&mask);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cores.last = cpu;
  }
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    for (fs::path group = "/sys/fs/cgroup" + line.substr(3);
         group.string().size() >= std::strlen("/sys/fs/cgroup");
         group = group.parent_path()) {
      std::ifstream limit(group / "cpu.max");
      std::string quota;
      double period = 0;
      if (limit >> quota >> period && quota != "max" && period > 0) {
        const double allowed = std::stod(quota) / period;
        if (cores.quota == 0 || allowed < cores.quota) cores.quota = allowed;
      }
      if (group == group.parent_path()) break;
    }
  }
  cores.usable = cores.affinity;
  if (cores.quota > 0) {
    cores.usable = std::min(
        cores.usable, std::max(1, static_cast<int>(std::ceil(cores.quota))));
  }
  return cores;
}

const char* Verdict(bool met, bool judged) {
  if (!judged) return "n/a";
  return met ? "met" : "not met";
}

// The bounds of a step: the decoder alone, zlib's and the program's.
struct Bounds {
  Series zlib;
  Series program;
};

void PrintStep(const Step& step, const std::vector<Variant>& variants,
               const Bounds* bounds) {
  const Inbox& inbox = *step.inbox;
  const std::size_t floor_index = step.series.size() - 1;
  const std::size_t rounds = step.series[floor_index].samples.size();
  std::printf(
      "\n(%s) %s: inbox %.1f MB, content %.1f MB, mode %s, %s; %zu "
      "round%s\n",
      step.key, step.title,
      static_cast<double>(inbox.written.packet_bytes) / 1e6,
      static_cast<double>(inbox.written.content_bytes) / 1e6, inbox.pass->mode,
      step.fresh ? "fresh receive tree" : "over the tree of the fresh run",
      rounds, rounds == 1 ? "" : "s");
  std::printf(
      "    %-32s median s   min s   max s   cpu s  / floor  peak RSS MiB\n",
      "");
  const double floor = step.series[floor_index].Wall();
  for (std::size_t v = 0; v < step.series.size(); ++v) {
    const Series& s = step.series[v];
    std::printf("    %-32s %8.3f  %6.3f  %6.3f  %6.2f  %7.3f  %12.1f\n",
                variants[v].label.c_str(), s.Wall(), s.Min(), s.Max(),
                s.Pick(&Sample::cpu), s.Wall() / floor, s.PeakMiB());
  }
  if (bounds != nullptr) {
    const auto print = [floor](const char* label, const Series& bound) {
      std::printf("    %-32s %8.3f  %6.3f  %6.3f  %6s  %7.3f\n", label,
                  bound.Wall(), bound.Min(), bound.Max(), "",
                  bound.Wall() / floor);
    };
    print("decoder alone, zlib in memory", bounds->zlib);
    print("decoder alone, program's", bounds->program);
  }
  std::fflush(stdout);
}

struct Options {
  int rounds = 5;
  int large_rounds = 5;
  bool huge = false;
  bool wine_only = false;
  bool no_wine = false;
  fs::path folder;
  std::string program = VELTRA_LIGHT_PATH;
  // The Windows build whose veltra-light.exe and bench/win_floor.exe the Wine
  // table runs; empty for none.
  fs::path windows = VELTRA_WINDOWS_BUILD_DIR;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  bool program_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && arg == "--large-rounds") {
      options.large_rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--huge") {
      options.huge = true;
    } else if (i + 1 < argc && arg == "--folder") {
      options.folder = argv[++i];
    } else if (i + 1 < argc && arg == "--windows") {
      options.windows = fs::absolute(argv[++i]);
    } else if (arg == "--wine-only") {
      options.wine_only = true;
    } else if (arg == "--no-wine") {
      options.no_wine = true;
    } else if (arg.rfind("--", 0) != 0 && !program_given) {
      options.program = fs::absolute(arg).string();
      program_given = true;
    } else {
      Fail(
          "usage: pass_bench [--rounds N] [--large-rounds N] [--huge] "
          "[--folder DIR] [--windows DIR] [--wine-only | --no-wine] "
          "[PROGRAM]");
    }
  }
  return options;
}

const Pass* FindPass(const std::string& mode) {
  for (const Pass* pass : {&kDataPass, &kImagePass}) {
    if (mode == pass->mode) return pass;
  }
  return nullptr;
}

// An inbox made by `make`, with the time it took.
template <typename Make>
Inbox Generate(const char* what, const Make& make) {
  const auto start = std::chrono::steady_clock::now();
  Inbox inbox = make();
  std::printf(
      "generated %s in %.1f s\n", what,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
  std::fflush(stdout);
  return inbox;
}

// The native table: the program with its pool, on one core, and the floor.
void NativeTable(const Launcher& launcher, const Options& options,
                 const Cores& cores, const fs::path& folder) {
  Bench bench(launcher, folder,
              {{"program, pool", "pool", {options.program}, -1},
               {"program, one core (CPU " + std::to_string(cores.last) + ")",
                "one",
                {options.program},
                cores.last},
               {"floor", "floor", {"/proc/self/exe", "--floor"}, -1}});
  std::printf("program: %s\nfloor:   %s --floor\n", options.program.c_str(),
              fs::canonical("/proc/self/exe").c_str());
  std::printf(
      "usable cores: %d (affinity mask %d, cgroup CPU quota %s); one-core "
      "variant pinned to CPU %d\n",
      cores.usable, cores.affinity,
      cores.quota > 0 ? std::to_string(cores.quota).c_str() : "none",
      cores.last);
  std::printf(
      "peak RSS of `true` started the same way: %.1f MiB\n",
      static_cast<double>(
          launcher.Run({"true"}, folder / "stdout-true.txt", -1).peak_kib) /
          1024);
  fs::remove(folder / "stdout-true.txt");
  std::printf(
      "warm page cache; sync() before every timed step; %d rounds, (L) in "
      "%d\n",
      options.rounds, std::min(options.rounds, options.large_rounds));

  const Inbox large = Generate("the 1 GiB packet", [&] {
    return GenerateOnePacket(folder / "inbox-large", kGiB,
                             static_cast<std::uint32_t>(kGiB),
                             veltra::bench::Fill::kMixed);
  });
  const Inbox data = Generate("20,000 data packets", [&] {
    return GeneratePackets(kDataPass, folder / "inbox-data", 20000, 1024, 8192);
  });
  const Inbox images = Generate("2,000 image packets", [&] {
    return GeneratePackets(kImagePass, folder / "inbox-images", 2000, 50 * 1024,
                           500 * 1024);
  });

  Step large_step{"L", "one packet, 1 GiB of content", &large, true};
  Step fresh_step{"d", "20,000 data packets, fresh tree", &data, true};
  Step second_step{"s", "20,000 data packets, second run", &data, false};
  Step image_step{"i", "2,000 image packets", &images, true};
  Bounds bounds;
  // The decoder's output buffer: the size of the program's writes.
  std::vector<unsigned char> decoded(veltra::kChunksPerWrite *
                                     veltra::kChunkSize);
  const int large_rounds = std::min(options.rounds, options.large_rounds);
  for (int round = 0; round < options.rounds; ++round) {
    std::printf("round %d of %d\n", round + 1, options.rounds);
    std::fflush(stdout);
    const bool check = round == 0;
    if (round < large_rounds) {
      bench.Run(large_step, round % kVariants, check);
      bench.Clear();
      const fs::path packet = large.folder / "large00000004017.pkt";
      bounds.zlib.samples.push_back(
          {DecoderAlone(packet, kGiB, decoded, Decoder::kZlib), 0, 0});
      bounds.program.samples.push_back(
          {DecoderAlone(packet, kGiB, decoded, Decoder::kProgram), 0, 0});
    }
    bench.Run(fresh_step, round % kVariants, check);
    bench.Run(second_step, (round + 1) % kVariants, check);
    bench.Clear();
    bench.Run(image_step, (round + 2) % kVariants, check);
    bench.Clear();
  }
  fs::remove_all(large.folder);
  fs::remove_all(data.folder);
  fs::remove_all(images.folder);

  Step huge_step{"H", "a packet of 4 GiB + 5 bytes of content, prefix 5",
                 nullptr, true};
  std::optional<Inbox> huge;
  if (options.huge) {
    huge = Generate("the 4 GiB + 5 bytes packet", [&] {
      return GenerateOnePacket(folder / "inbox-huge",
                               (std::uint64_t{1} << 32) + 5, 5,
                               veltra::bench::Fill::kMixedThenZeros);
    });
    huge_step.inbox = &*huge;
    // One variant at a time: 4 GiB of output each.
    bench.Run(huge_step, 0, true);
    bench.Clear();
    fs::remove_all(huge->folder);
  }

  const auto& variants = bench.variants();
  PrintStep(large_step, variants, &bounds);
  PrintStep(fresh_step, variants, nullptr);
  PrintStep(second_step, variants, nullptr);
  PrintStep(image_step, variants, nullptr);
  if (huge) PrintStep(huge_step, variants, nullptr);

  // The speed table's targets, for the program with its pool.
  const bool judged = cores.usable >= 5;
  std::printf(
      "\nTargets, the program with the pool against the floor (%d usable "
      "cores%s):\n\n",
      cores.usable,
      judged ? "" : "; the targets ask for at least 5: not judged");
  std::printf(
      "| scenario | pool / floor | one core / floor | target | | peak RSS "
      "pool / one core / floor | target | |\n"
      "|---|---|---|---|---|---|---|---|\n");
  const auto ratio = [](const Step& step, int v) {
    return step.series[v].Wall() / step.series[kFloor].Wall();
  };
  const auto row = [&](const Step& step, const std::string& ratio_text,
                       const char* target, bool met, double rss_limit_mib) {
    const double rss = step.series[kPool].PeakMiB();
    std::printf(
        "| %s | %s | %.2f | %s | %s | %.1f / %.1f / %.1f MiB | <= %.0f MiB "
        "| %s |\n",
        step.title, ratio_text.c_str(), ratio(step, kOneCore), target,
        Verdict(met, judged), rss, step.series[kOneCore].PeakMiB(),
        step.series[kFloor].PeakMiB(), rss_limit_mib,
        Verdict(rss <= rss_limit_mib, judged));
  };
  const auto text = [](double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return std::string(buffer);
  };
  const double large_ratio = ratio(large_step, kPool);
  // The floor keeps zlib's own decode; the bound is the program's decoder.
  const double floor_wall = large_step.series[kFloor].Wall();
  const double zlib_ratio = bounds.zlib.Wall() / floor_wall;
  const double bound_ratio = bounds.program.Wall() / floor_wall;
  row(large_step,
      text(large_ratio) + " (bound " + text(bound_ratio) + "; zlib's " +
          text(zlib_ratio) + ")",
      "<= 0.70, within 0.10 of the bound",
      large_ratio <= 0.70 && large_ratio - bound_ratio <= 0.10, 8);
  row(fresh_step, text(ratio(fresh_step, kPool)), "<= 0.80",
      ratio(fresh_step, kPool) <= 0.80, 64);
  row(second_step, text(ratio(second_step, kPool)), "<= 0.90",
      ratio(second_step, kPool) <= 0.90, 64);
  row(image_step, text(ratio(image_step, kPool)), "<= 0.30",
      ratio(image_step, kPool) <= 0.30, 96);
  if (huge) {
    // Flat: no more than 1 MiB above the same variant on the 1 GiB packet.
    const double rise =
        huge_step.series[kPool].PeakMiB() - large_step.series[kPool].PeakMiB();
    row(huge_step, text(ratio(huge_step, kPool)),
        ("memory flat (" + text(rise) + " MiB over (L))").c_str(), rise <= 1,
        8);
  }
}

// --- Under Wine: the .exe against the Windows floor
// ---------------------------

// The Win32 calls of one traced run (WINEDEBUG=+relay), by name: those that
// the program itself makes on its main thread (the thread of the first call;
// a return address inside the image, which mingw-w64 links at 0x140000000,
// and the C runtime left out), and how many of ntdll's Nt calls that thread
// makes in all, Wine's own DLLs calling included.
struct Calls {
  std::map<std::string, double> own;
  double nt = 0;
};

// The names of the information classes that the programs ask for.
constexpr std::pair<unsigned, const char*> kExClasses[] = {
    {0, "FileBasicInfo"},
    {1, "FileStandardInfo"},
    {9, "FileAttributeTagInfo"},
    {0x12, "FileIdInfo"}};
constexpr std::pair<unsigned, const char*> kNtClasses[] = {
    {6, "FileInternalInformation"}};

// The name of the information class that is the argument `index` (from 0)
// of the call whose argument list opens at `open`.
template <std::size_t N>
std::string InformationClass(
    const std::string& line, std::size_t open, int index,
    const std::pair<unsigned, const char*> (&names)[N]) {
  std::size_t at = open + 1;
  for (int i = 0; i < index && at != std::string::npos; ++i) {
    at = line.find(',', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return "?";
  const auto value =
      static_cast<unsigned>(std::strtoul(line.c_str() + at, nullptr, 16));
  for (const auto& [number, name] : names) {
    if (number == value) return name;
  }
  return "class " + std::to_string(value);
}

Calls CountCalls(const fs::path& trace) {
  Calls calls;
  std::ifstream in(trace);
  std::string line, main_thread;
  constexpr std::uint64_t kImageStart = 0x140000000, kImageEnd = 0x150000000;
  while (std::getline(in, line)) {
    const std::size_t call = line.find(":Call ");
    const std::size_t open = line.find('(', call);
    const std::size_t ret = line.rfind(" ret=");
    if (call == std::string::npos || open == std::string::npos ||
        ret == std::string::npos || line.compare(0, 4, "Call") == 0) {
      continue;
    }
    const std::string thread = line.substr(0, call);
    if (main_thread.empty()) main_thread = thread;
    if (thread != main_thread) continue;
    std::string name = line.substr(call + 6, open - call - 6);
    if (name.rfind("ntdll.Nt", 0) == 0) ++calls.nt;
    // The queries by handle, told apart by their class.
    if (name == "KERNEL32.GetFileInformationByHandleEx") {
      name += "(" + InformationClass(line, open, 1, kExClasses) + ")";
    } else if (name == "ntdll.NtQueryInformationFile") {
      name += "(" + InformationClass(line, open, 4, kNtClasses) + ")";
    }
    const std::uint64_t address =
        std::strtoull(line.c_str() + ret + 5, nullptr, 16);
    if (address < kImageStart || address >= kImageEnd ||
        strncasecmp(name.c_str(), "msvcrt.", 7) == 0) {
      continue;
    }
    ++calls.own[name];
  }
  return calls;
}

// (calls of the run over `packets` packets - calls of the run over none) /
// `packets`.
Calls PerPacket(const Calls& run, const Calls& empty, double packets) {
  Calls per;
  for (const auto& [name, count] : run.own) {
    const auto base = empty.own.find(name);
    per.own[name] =
        (count - (base == empty.own.end() ? 0 : base->second)) / packets;
  }
  per.nt = (run.nt - empty.nt) / packets;
  return per;
}

// Prints the calls per packet of each column, a row a call name, the
// largest first.
void PrintCalls(const std::vector<std::pair<std::string, Calls>>& columns) {
  std::map<std::string, double> weight;
  for (const auto& column : columns) {
    for (const auto& [name, count] : column.second.own) weight[name] += count;
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, total] : weight) {
    if (std::fabs(total) >= 0.05) rows.emplace_back(-total, name);
  }
  std::sort(rows.begin(), rows.end());
  std::printf("\n| Win32 call, per packet |");
  for (const auto& column : columns) std::printf(" %s |", column.first.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  const auto value = [](const Calls& calls, const std::string& name) {
    const auto found = calls.own.find(name);
    return found == calls.own.end() ? 0.0 : found->second;
  };
  for (const auto& row : rows) {
    std::printf("| %s |", row.second.c_str());
    for (const auto& column : columns) {
      std::printf(" %.1f |", value(column.second, row.second));
    }
    std::printf("\n");
  }
  std::printf("| **all of the program's own** |");
  for (const auto& column : columns) {
    double sum = 0;
    for (const auto& entry : column.second.own) sum += entry.second;
    std::printf(" **%.1f** |", sum);
  }
  std::printf("\n| ntdll Nt calls, Wine's DLLs included |");
  for (const auto& column : columns) std::printf(" %.1f |", column.second.nt);
  std::printf("\n");
  std::fflush(stdout);
}

// The Wine table: veltra-light.exe with its pool, the same pinned to one
// core, and the Windows floor (win_floor.exe), all under one lasting wineserver
// for the whole table (Debian's wrapper would start a short-lived one for every
// run, whose start-up swings the times by seconds). Inboxes of a few hundred
// packets: Wine's cost per file grows with the folder. Then one traced run of
// each over a small inbox and over an empty one, for the calls per packet.
void WineTable(const Launcher& launcher, const Options& options,
               const Cores& cores, const fs::path& folder) {
  const fs::path program = options.windows / "veltra-light.exe";
  const fs::path floor = options.windows / "bench" / "win_floor.exe";
  if (options.windows.empty() || !fs::exists(program) || !fs::exists(floor)) {
    std::printf(
        "\nWine table left out: no Windows build with veltra-light.exe and "
        "bench/win_floor.exe (--windows DIR)\n");
    return;
  }
  const std::string loader = fs::exists("/usr/lib/wine/wine64")
                                 ? "/usr/lib/wine/wine64"
                                 : std::string("wine64");
  const std::string server = fs::exists("/usr/lib/wine/wineserver64")
                                 ? "/usr/lib/wine/wineserver64"
                                 : std::string("wineserver");
  const std::string setup = std::string("bash ") + VELTRA_SOURCE_DIR +
                            "/scripts/wine-run.sh cmd /c exit 0";
  // As scripts/test-all.sh: the prefix made, the server before gone (also
  // a lasting one: this table starts its own), then one lasting server, and
  // Wine's own services started by a first program.
  if (std::system((setup + " >/dev/null 2>&1; " + server + " -k 2>/dev/null; " +
                   server + " -w && " + server + " -p && " + setup +
                   " </dev/null >/dev/null 2>&1")
                      .c_str()) != 0) {
    Fail("cannot start a wineserver");
  }
  std::printf(
      "\nUnder Wine (%s, one lasting wineserver): %s\nWindows floor: %s\n",
      std::getenv("WINEPREFIX"), program.c_str(), floor.c_str());
  Bench bench(
      launcher, folder,
      {{"veltra-light.exe, pool", "wexe", {loader, program}, -1, true},
       {"veltra-light.exe, one core (CPU " + std::to_string(cores.last) + ")",
        "wone",
        {loader, program},
        cores.last,
        true},
       {"Windows floor", "wfloor", {loader, floor}, -1, true}});
  const Inbox large = Generate("the 256 MiB packet", [&] {
    return GenerateOnePacket(folder / "wine-large", 256 << 20, 256 << 20,
                             veltra::bench::Fill::kMixed);
  });
  const Inbox data = Generate("500 data packets", [&] {
    return GeneratePackets(kDataPass, folder / "wine-data", 500, 1024, 8192);
  });
  const Inbox images = Generate("200 image packets", [&] {
    return GeneratePackets(kImagePass, folder / "wine-images", 200, 50 * 1024,
                           500 * 1024);
  });
  const auto series = [] { return std::vector<Series>(kWineVariants); };
  Step large_step{"WL", "one packet, 256 MiB of content", &large, true,
                  series()};
  Step fresh_step{"Wd", "500 data packets, fresh tree", &data, true, series()};
  Step second_step{"Ws", "500 data packets, second run", &data, false,
                   series()};
  Step image_step{"Wi", "200 image packets", &images, true, series()};
  for (int round = 0; round < options.rounds; ++round) {
    std::printf("Wine round %d of %d\n", round + 1, options.rounds);
    std::fflush(stdout);
    const bool check = round == 0;
    bench.Run(large_step, round % kWineVariants, check);
    bench.Clear();
    bench.Run(fresh_step, round % kWineVariants, check);
    bench.Run(second_step, (round + 1) % kWineVariants, check);
    bench.Clear();
    bench.Run(image_step, round % kWineVariants, check);
    bench.Clear();
  }
  fs::remove_all(large.folder);
  fs::remove_all(data.folder);
  fs::remove_all(images.folder);

  // The traced runs: 100 data packets (fresh tree, then a second run), 50
  // image packets, and an empty inbox in each mode for what a run costs
  // without packets.
  constexpr int kTracedData = 100, kTracedImages = 50;
  const Inbox traced_data = GeneratePackets(kDataPass, folder / "wine-traced",
                                            kTracedData, 1024, 8192);
  const Inbox traced_images = GeneratePackets(
      kImagePass, folder / "wine-traced", kTracedImages, 50 * 1024, 500 * 1024);
  const fs::path empty_inbox = folder / "wine-empty";
  fs::create_directories(empty_inbox / "images");
  const auto traced = [&](int v, const char* mode, const fs::path& inbox,
                          bool fresh) {
    const fs::path receive = bench.Receive(v);
    if (fresh) fs::remove_all(receive);
    const fs::path trace = folder / "relay.txt";
    std::vector<std::string> argv = {"env", "WINEDEBUG=+relay"};
    argv.insert(argv.end(), bench.variants()[v].command.begin(),
                bench.variants()[v].command.end());
    argv.insert(argv.end(),
                {mode, FolderText(inbox, true), FolderText(receive, true)});
    launcher.Run(argv, bench.Out(v), -1, trace);
    Calls calls = CountCalls(trace);
    fs::remove(trace);
    return calls;
  };
  std::vector<std::pair<std::string, Calls>> columns;
  for (const int v : {kWineProgram, kWineFloor}) {
    const std::string& key = bench.variants()[v].key;
    const Calls none_d = traced(v, "d", empty_inbox, true);
    const Calls none_i = traced(v, "i", empty_inbox, true);
    const Calls fresh = traced(v, "d", traced_data.folder, true);
    const Calls second = traced(v, "d", traced_data.folder, false);
    const Calls image = traced(v, "i", traced_images.folder, true);
    columns.push_back({key + " data", PerPacket(fresh, none_d, kTracedData)});
    columns.push_back({key + " 2nd", PerPacket(second, none_d, kTracedData)});
    columns.push_back(
        {key + " image", PerPacket(image, none_i, kTracedImages)});
  }
  bench.Clear();
  fs::remove_all(traced_data.folder);
  fs::remove_all(empty_inbox);
  if (std::system((server + " -k 2>/dev/null").c_str()) != 0) {
    std::printf("(the wineserver had ended already)\n");
  }

  const auto& variants = bench.variants();
  for (const Step* step :
       {&large_step, &fresh_step, &second_step, &image_step}) {
    PrintStep(*step, variants, nullptr);
  }
  const auto ratio = [](const Step& step, int v) {
    return step.series[v].Wall() / step.series[kWineFloor].Wall();
  };
  std::printf(
      "\nTargets under Wine, veltra-light.exe with its pool against the "
      "Windows floor:\n\n"
      "| scenario | .exe / floor | one core / floor | target | |\n"
      "|---|---|---|---|---|\n");
  const auto row = [&](const Step& step, double target) {
    const double pool = ratio(step, kWineProgram);
    std::printf("| %s | %.2f | %.2f | <= %.1f | %s |\n", step.title, pool,
                ratio(step, kWineOneCore), target,
                Verdict(pool <= target, true));
  };
  row(large_step, 0.9);
  row(fresh_step, 1.0);
  row(second_step, 1.0);
  row(image_step, 1.0);
  std::printf(
      "\nCalls per packet under Wine (main thread; %d data packets, %d image "
      "packets, less a run over an empty inbox):\n",
      kTracedData, kTracedImages);
  PrintCalls(columns);
}

}  // namespace

int main(int argc, char** argv) {
  // The floor, run by the benchmark itself: --floor MODE INBOX/ RECEIVE/.
  if (argc == 5 && std::strcmp(argv[1], "--floor") == 0) {
    const Pass* pass = FindPass(argv[2]);
    if (pass == nullptr) Fail("no pass " + std::string(argv[2]));
    FloorPass(*pass, argv[3], argv[4]);
    return 0;
  }
  // The Wine runs' environment, as scripts/wine-run.sh sets it, in place
  // before the launcher is forked: its runs inherit it.
  const char* prefix = std::getenv("VELTRA_WINEPREFIX");
  setenv("WINEPREFIX",
         prefix != nullptr
             ? prefix
             : (std::string(VELTRA_SOURCE_DIR) + "/build-windows/wineprefix")
                   .c_str(),
         1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  const Launcher launcher;
  Options options = ParseOptions(argc, argv);
  const Cores cores = UsableCores();
  const bool own_folder = options.folder.empty();
  if (own_folder) {
    options.folder = fs::temp_directory_path() /
                     ("veltra-pass-bench-" + std::to_string(getpid()));
  }
  const fs::path& folder = options.folder;
  fs::create_directories(folder);
  if (!options.wine_only) NativeTable(launcher, options, cores, folder);
  if (!options.no_wine) WineTable(launcher, options, cores, folder);
  if (own_folder) fs::remove_all(folder);
  return 0;
}
