// Benchmark of whole runs of veltra-light (Linux only; POSIX calls to start
// the runs and to take their times).
//
//   pass_bench [--rounds N] [--scenario d|i] [--folder DIR] [PROGRAM ...]
//
// Scenarios, each generated once, one packet at a time:
//   (d) 20,000 data packets of 1-8 KiB of XML-like content, run in mode "d";
//   (i) 2,000 image packets of 50-500 KiB of JPEG-like content (skewed
//       random bytes that deflate at its default level stores as Huffman
//       literals, so inflating them costs what real photos cost), mode "i".
// Each round times, per scenario, `cp -r INBOX FRESH` and then `cp -rT INBOX
// EXISTING` over the copy just made, and for the floor
// (this program's --floor: the pass's file steps in plain POSIX and zlib, see
// floor.h) and each PROGRAM (default: the veltra-light of this build) a run
// over a fresh receive tree and a second run over the tree that the first one
// left: the everyday case, since handled packets stay in the inbox. Standard
// output goes to a file. Every timed step starts after sync(), with no dirty
// pages of the step before, and with a warm page cache (dropping it needs root
// and would disturb the host). Medians over the rounds; several programs are
// measured interleaved, so that variants can be compared in the same run.
// "MB/s out" counts what a step writes (cp: the copy; a pass: the
// decompressed files); "/ cp" and "/ floor" are ratios of wall times.
//
// FOLDER (default: a fresh folder under the system's temporary folder) needs
// about 2.5 GiB free; everything written there is removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"

namespace {

namespace fs = std::filesystem;
using veltra::bench::Fail;
using veltra::bench::Fd;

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

struct Scenario {
  const char* key;  // the mode word, also the scenario's name
  const char* title;
  const char* sub;     // inbox sub-folder of the packets
  const char* target;  // receive-tree folder of the decompressed files
  int count;
  std::size_t min_size, max_size;
  bool images;
};

constexpr Scenario kScenarios[] = {
    {"d", "20,000 data packets, 1-8 KiB of XML-like content", "", "xml", 20000,
     1024, 8192, false},
    {"i", "2,000 image packets, 50-500 KiB of JPEG-like content", "images",
     "images/imgs", 2000, 50 * 1024, 500 * 1024, true},
};

std::string PacketName(const Scenario& scenario, int index) {
  char name[64];
  // Category packets follow the name rule BASE$-$EXT + two site numbers.
  std::snprintf(
      name, sizeof name,
      scenario.images ? "photo%05d$-$jpg004017.pkt" : "order%05d004017.pkt",
      index);
  return name;
}

// Fills `inbox` on all cores; each packet is made and written on its own.
Written Generate(const Scenario& scenario, const fs::path& inbox) {
  const fs::path folder = inbox / scenario.sub;
  fs::create_directories(folder);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Written> parts(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<unsigned char> body;
      for (int i = static_cast<int>(w); i < scenario.count;
           i += static_cast<int>(workers)) {
        Random random(static_cast<std::uint64_t>(i) + 1);
        const std::size_t size =
            random.Between(scenario.min_size, scenario.max_size);
        WritePacket(folder / PacketName(scenario, i),
                    scenario.images ? ImageContent(random, size)
                                    : XmlContent(random, size),
                    body, parts[w]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Written total;
  for (const Written& part : parts) {
    total.packet_bytes += part.packet_bytes;
    total.content_bytes += part.content_bytes;
  }
  return total;
}

// The target name of a packet: for data packets the name less ".pkt" plus
// ".xml"; for image packets BASE$-$EXT + site numbers + ".pkt" gives BASE +
// site numbers + "." + EXT.
std::string TargetName(const Scenario& scenario, const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 4);
  if (!scenario.images) return stem + ".xml";
  const std::size_t separator = stem.find("$-$");
  const std::string rest = stem.substr(separator + 3);  // EXT + site numbers
  return stem.substr(0, separator) + rest.substr(rest.size() - 6) + "." +
         rest.substr(0, rest.size() - 6);
}

// The floor of one pass: one listing, then for each packet the copy into the
// receive tree and the file steps of DecompressFile (and for data packets
// the size check), with the log lines buffered.
void FloorPass(const Scenario& scenario, const std::string& inbox,
               const std::string& receive) {
  const std::string sub = *scenario.sub ? std::string(scenario.sub) + "/" : "";
  const std::string targets = receive + scenario.target + "/";
  fs::create_directories(receive + sub);
  fs::create_directories(targets);
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(
        opendir((inbox + sub).c_str()), closedir);
    if (!folder) Fail("cannot list " + inbox + sub);
    while (const dirent* entry = readdir(folder.get())) {
      const std::size_t length = std::strlen(entry->d_name);
      struct stat info;
      if (length > 4 && strcasecmp(entry->d_name + length - 4, ".pkt") == 0 &&
          fstatat(dirfd(folder.get()), entry->d_name, &info, 0) == 0 &&
          S_ISREG(info.st_mode) && info.st_size > 0) {
        names.push_back(entry->d_name);
      }
    }
  }
  for (const std::string& name : names) {
    std::printf("Decompressing %s\n", name.c_str());
    const std::string packet = inbox + sub + name;
    veltra::bench::FloorCopy(packet, receive + sub + name);
    const std::string target = targets + TargetName(scenario, name);
    veltra::bench::FloorDecompress(packet, target);
    if (scenario.images) continue;
    std::printf("File has been decompressed.\nDecompressed file : %s\n",
                target.c_str());
    const Fd sized(open(target.c_str(), O_RDONLY));
    struct stat info;
    if (sized.get() < 0 || fstat(sized.get(), &info) != 0) Fail("size");
  }
}

struct Times {
  double wall = 0, user = 0, system = 0;
};

// Runs `argv` with standard output to `out`; its wall and CPU times.
Times Spawn(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    close(fd);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) Fail("wait4");
  Times times;
  times.wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " ended with status " + std::to_string(status));
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  times.user = seconds(usage.ru_utime);
  times.system = seconds(usage.ru_stime);
  return times;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The times of one timed step over the rounds.
struct Series {
  std::string name;
  std::vector<Times> rounds;

  double Wall() const { return Pick(&Times::wall); }
  double Pick(double Times::*field) const {
    std::vector<double> values;
    for (const Times& t : rounds) values.push_back(t.*field);
    return Median(values);
  }
};

// What a run leaves must be whole: every file decompressed, no error line.
void Check(const Scenario& scenario, const fs::path& receive,
           const fs::path& log, const Written& written) {
  std::uint64_t files = 0, bytes = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(receive / scenario.target)) {
    ++files;
    bytes += entry.file_size();
  }
  std::ifstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Error") != std::string::npos) Fail("run failed: " + line);
  }
  if (files != static_cast<std::uint64_t>(scenario.count) ||
      bytes != written.content_bytes) {
    Fail("incomplete output in " + (receive / scenario.target).string());
  }
}

// A command that runs one pass: the floor or a program.
struct Contender {
  std::string label;
  std::vector<std::string> command;  // the mode and the folders follow
};

void RunScenario(const Scenario& scenario, const fs::path& folder,
                 const std::vector<Contender>& contenders, int rounds) {
  const fs::path inbox = folder / (std::string("inbox-") + scenario.key);
  const fs::path copy = folder / "copy";
  const fs::path log = folder / "stdout.txt";
  const auto generate_start = std::chrono::steady_clock::now();
  const Written written = Generate(scenario, inbox);
  std::printf(
      "\n(%s) %s\n    inbox %.1f MB, content %.1f MB, generated in %.1f s\n",
      scenario.key, scenario.title,
      static_cast<double>(written.packet_bytes) / 1e6,
      static_cast<double>(written.content_bytes) / 1e6,
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    generate_start)
          .count());

  Series copy_fresh{"cp -r, fresh folder", {}};
  Series copy_over{"cp -rT, over the copy", {}};
  std::vector<Series> fresh, second;
  for (const Contender& contender : contenders) {
    fresh.push_back({contender.label + ", fresh tree", {}});
    second.push_back({contender.label + ", second run", {}});
  }
  const auto timed = [&](Series& series, const std::vector<std::string>& argv) {
    sync();
    series.rounds.push_back(Spawn(argv, log));
  };
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(copy);
    timed(copy_fresh, {"cp", "-r", inbox.string(), copy.string()});
    timed(copy_over, {"cp", "-rT", inbox.string(), copy.string()});
    // Alternating the order evens out what the host does meanwhile.
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const std::size_t c = round % 2 == 0 ? k : contenders.size() - 1 - k;
      const fs::path receive = folder / ("recv" + std::to_string(c));
      std::vector<std::string> argv = contenders[c].command;
      argv.insert(argv.end(),
                  {scenario.key, inbox.string() + "/", receive.string() + "/"});
      fs::remove_all(receive);
      timed(fresh[c], argv);
      if (round == 0) Check(scenario, receive, log, written);
      timed(second[c], argv);
      if (round == 0) Check(scenario, receive, log, written);
    }
  }

  std::printf(
      "    median of %d rounds      wall s  user s   sys s  packets/s  "
      "MB/s out  / cp  / floor\n",
      rounds);
  const auto row = [&](const Series& series, const Series& copy_series,
                       const Series* floor, std::uint64_t bytes) {
    const double wall = series.Wall();
    std::printf("    %-25s %6.2f  %6.2f  %6.2f  %9.0f  %8.1f  %4.2f",
                series.name.c_str(), wall, series.Pick(&Times::user),
                series.Pick(&Times::system), scenario.count / wall,
                static_cast<double>(bytes) / 1e6 / wall,
                wall / copy_series.Wall());
    if (floor != nullptr) std::printf("  %7.2f", wall / floor->Wall());
    std::printf("\n");
  };
  // MB/s of what each step writes: the copy, or the decompressed files.
  row(copy_fresh, copy_fresh, nullptr, written.packet_bytes);
  for (const Series& series : fresh) {
    row(series, copy_fresh, &fresh.front(), written.content_bytes);
  }
  row(copy_over, copy_over, nullptr, written.packet_bytes);
  for (const Series& series : second) {
    row(series, copy_over, &second.front(), written.content_bytes);
  }
  std::fflush(stdout);
  fs::remove_all(inbox);
  fs::remove_all(copy);
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    fs::remove_all(folder / ("recv" + std::to_string(c)));
  }
}

const Scenario* FindScenario(const std::string& key) {
  for (const Scenario& scenario : kScenarios) {
    if (key == scenario.key) return &scenario;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // The floor, run by the benchmark itself: --floor MODE INBOX/ RECEIVE/.
  if (argc == 5 && std::strcmp(argv[1], "--floor") == 0) {
    const Scenario* scenario = FindScenario(argv[2]);
    if (scenario == nullptr) Fail("no scenario " + std::string(argv[2]));
    FloorPass(*scenario, argv[3], argv[4]);
    return 0;
  }
  int rounds = 5;
  const Scenario* only = nullptr;
  fs::path folder;
  std::vector<Contender> contenders = {
      {"[0] floor", {"/proc/self/exe", "--floor"}}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--rounds") {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (i + 1 < argc && arg == "--scenario" &&
               (only = FindScenario(argv[i + 1])) != nullptr) {
      ++i;
    } else if (i + 1 < argc && arg == "--folder") {
      folder = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      Fail(
          "usage: pass_bench [--rounds N] [--scenario d|i] [--folder DIR] "
          "[PROGRAM ...]");
    } else {
      contenders.push_back(
          {"[" + std::to_string(contenders.size()) + "] program",
           {fs::absolute(arg).string()}});
    }
  }
  if (contenders.size() == 1) {
    contenders.push_back({"[1] program", {VELTRA_LIGHT_PATH}});
  }
  const bool own_folder = folder.empty();
  if (own_folder) {
    folder = fs::temp_directory_path() /
             ("veltra-pass-bench-" + std::to_string(getpid()));
  }
  fs::create_directories(folder);
  std::printf("[0] floor: %s --floor\n", argv[0]);
  for (std::size_t c = 1; c < contenders.size(); ++c) {
    std::printf("[%zu] %s\n", c, contenders[c].command.front().c_str());
  }
  std::printf("warm page cache; sync() before every timed step; %u cores\n",
              std::thread::hardware_concurrency());
  for (const Scenario& scenario : kScenarios) {
    if (only == nullptr || only == &scenario) {
      RunScenario(scenario, folder, contenders, rounds);
    }
  }
  fs::remove(folder / "stdout.txt");
  if (own_folder) fs::remove_all(folder);
  return 0;
}
