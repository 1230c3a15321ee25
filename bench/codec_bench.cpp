// Benchmark of TCompress::DecompressFile (Linux only; POSIX calls for the
// floor and for the peak resident set).
//
//   codec_bench [FOLDER]
//
// 1. Throughput on 256 MiB of mixed content (text-like records, binary
//    records, incompressible stretches), packed by CompressFile, against
//    (a) the floor (floor.h): the same file steps in plain POSIX and zlib
//        (touch, open under a read lease, 4-byte prefix read, create,
//        65,536-byte reads, 61,440-byte writes, checked close),
//    (b) zlib inflating the whole body in memory in one call,
//    (c) the program's decoder doing the same (zlib's raw inflate, the
//        header, trailer and Adler-32 its own),
//    once over an existing target (the everyday second run) and once over a
//    fresh one. Best and median of interleaved rounds, in wall time and in
//    CPU time (less disturbed by other work on a busy host).
// 2. Peak resident set of a process that decompresses a packet of 4 GiB + 5
//    bytes of content (prefix 5, generated streaming: 1 MiB of the mix, then
//    zero bytes, which zlib packs fast; all of it is written, by a second
//    decode, into /dev/null) against one that decompresses a 1 MiB packet,
//    and one that decompresses the whole 256 MiB packet.
// The throughput step also times the Adler-32 of the content: zlib's
// adler32_z and the program's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "codec/adler32.h"
#include "codec/compress.h"
#include "codec/memory_stream.h"
#include "codec/packet_stream.h"
#include "floor.h"
#include "mixed_content.h"
#include "platform/utf8.h"

namespace {

namespace fs = std::filesystem;
using veltra::bench::Fail;
using veltra::bench::Fd;
using veltra::bench::Fill;
using veltra::bench::FloorDecompress;
using veltra::bench::MixedContent;
using veltra::bench::WriteAll;
using veltra::bench::WritePacketStreaming;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kMixedContent = 256 * kMiB;
constexpr std::uint64_t kHugeContent = (std::uint64_t{1} << 32) + 5;
constexpr int kRounds = 9;

std::u16string Wide(const std::string& path) {
  return veltra::platform::DecodeUtf8(path);
}

void WriteContentFile(const std::string& path, std::uint64_t length) {
  const Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (out.get() < 0) Fail("cannot create " + path);
  MixedContent content;
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t size = static_cast<std::size_t>(std::min(left, kMiB));
    const std::string& part = content.Next(size);
    WriteAll(out.get(), part.data(), part.size());
    left -= size;
  }
}

void CodecDecompress(const std::string& packet, const std::string& target) {
  try {
    veltra::TCompress().DecompressFile(Wide(packet), Wide(target));
  } catch (const veltra::Exception& failure) {
    Fail("DecompressFile: " +
         std::string(failure.Message().begin(), failure.Message().end()));
  }
}

std::string ReadWhole(const std::string& path) {
  const Fd in(open(path.c_str(), O_RDONLY));
  struct stat info;
  if (in.get() < 0 || fstat(in.get(), &info) != 0) Fail("read " + path);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t got = read(in.get(), &bytes[done], bytes.size() - done);
    if (got <= 0) Fail("read " + path);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and CPU seconds of repeated runs.
struct Times {
  std::vector<double> wall, cpu;
};

void Measure(Times& times, const std::function<void()>& work) {
  const double cpu = CpuSeconds();
  times.wall.push_back(Seconds(work));
  times.cpu.push_back(CpuSeconds() - cpu);
}

double Best(std::vector<double> values) {
  return *std::min_element(values.begin(), values.end());
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2,
                   values.end());
  return values[values.size() / 2];
}

double MBps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// Packs the mixed content with CompressFile; the content file is removed.
void MakeMixedPacket(const std::string& folder, const std::string& packet) {
  const std::string content = folder + "/mixed.bin";
  WriteContentFile(content, kMixedContent);
  const double pack = Seconds(
      [&] { veltra::TCompress().CompressFile(Wide(content), Wide(packet)); });
  fs::remove(content);
  std::printf("content %llu MiB, packet %.1f MiB (CompressFile %.0f MB/s)\n",
              static_cast<unsigned long long>(kMixedContent / kMiB),
              static_cast<double>(fs::file_size(packet)) / kMiB,
              MBps(kMixedContent, pack));
}

void Throughput(const std::string& packet, const std::string& target) {
  const std::string whole = ReadWhole(packet);
  std::vector<unsigned char> memory_out(kMixedContent, 1);
  const auto in_memory = [&] {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(whole.data() + 4));
    z.avail_in = static_cast<uInt>(whole.size() - 4);
    z.next_out = memory_out.data();
    z.avail_out = static_cast<uInt>(memory_out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) Fail("in-memory inflate");
    inflateEnd(&z);
  };

  // The program's decoder on the same body in memory: zlib's raw inflate,
  // the header and the trailer its own, the checksum by adler32.h.
  veltra::MemoryStream body_stream(whole);
  const auto decoder_in_memory = [&] {
    body_stream.Seek(veltra::kPrefixSize);
    veltra::MemoryPort source(body_stream);
    veltra::Inflater inflater(source, veltra::kPrefixSize);
    if (inflater.Produce(memory_out.data(), memory_out.size()) !=
        memory_out.size()) {
      Fail("the program's decoder in memory");
    }
  };
  Times zlib_sum, own_sum;

  for (const bool fresh : {false, true}) {
    Times floor, codec, memory, decoder;
    const auto run =
        [&](Times& times,
            const std::function<void(const std::string&, const std::string&)>&
                decompress) {
          if (fresh) fs::remove(target);
          // Each run starts with no dirty pages of the run before it.
          sync();
          Measure(times, [&] { decompress(packet, target); });
        };
    FloorDecompress(packet, target);  // warms the page cache
    for (int round = 0; round < kRounds; ++round) {
      // Alternating who goes first evens out what the system does meanwhile.
      if (round % 2 == 0) run(floor, FloorDecompress);
      run(codec, CodecDecompress);
      if (round % 2 == 1) run(floor, FloorDecompress);
      Measure(memory, in_memory);
      Measure(decoder, decoder_in_memory);
      Measure(zlib_sum, [&] {
        if (adler32_z(1, memory_out.data(), memory_out.size()) == 0) {
          Fail("adler32_z");
        }
      });
      Measure(own_sum, [&] {
        if (veltra::Adler32(veltra::kAdler32Start, memory_out.data(),
                            memory_out.size()) == 0) {
          Fail("Adler32");
        }
      });
    }
    std::printf(
        "\n%s target, MB/s of content over %d rounds:\n"
        "                                       best    median  "
        "median per CPU second\n",
        fresh ? "fresh" : "existing", kRounds);
    const auto row = [](const char* name, const Times& times) {
      std::printf("  %-34s %7.1f  %7.1f  %7.1f\n", name,
                  MBps(kMixedContent, Best(times.wall)),
                  MBps(kMixedContent, Median(times.wall)),
                  MBps(kMixedContent, Median(times.cpu)));
    };
    const auto ratio = [&](const char* name, const Times& base,
                           const char* note) {
      std::printf("  %-34s %7.3f  %7.3f  %7.3f%s\n", name,
                  Best(base.wall) / Best(codec.wall),
                  Median(base.wall) / Median(codec.wall),
                  Median(base.cpu) / Median(codec.cpu), note);
    };
    row("(a) floor, zlib loop, same I/O", floor);
    row("DecompressFile", codec);
    row("(b) zlib in memory, whole body", memory);
    row("(c) program's decoder in memory", decoder);
    ratio("DecompressFile / (a)", floor, "  (target >= 0.95)");
    ratio("DecompressFile / (b)", memory, "");
    ratio("DecompressFile / (c)", decoder, "");
  }
  std::printf(
      "\nAdler-32 of the content, MB/s (median): zlib's adler32_z %.0f, "
      "the program's (%s) %.0f\n",
      MBps(kMixedContent, Median(zlib_sum.wall)),
      veltra::Adler32Routines().front().name,
      MBps(kMixedContent, Median(own_sum.wall)));
}

// Runs this program again as `--decompress PACKET TARGET`; returns the
// child's peak resident set in KiB.
long ChildPeakKiB(const std::string& packet, const std::string& target,
                  double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    execl("/proc/self/exe", "codec_bench", "--decompress", packet.c_str(),
          target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Fail("child decompressing " + packet + " failed");
  }
  seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return usage.ru_maxrss;
}

void PeakMemory(const std::string& folder, const std::string& mixed) {
  const std::string small = folder + "/small.pkt";
  const std::string huge = folder + "/huge.pkt";
  const std::string target = folder + "/peak.out";
  WritePacketStreaming(small, kMiB, static_cast<std::uint32_t>(kMiB),
                       Fill::kMixedThenZeros);
  const double generate = Seconds([&] {
    WritePacketStreaming(huge, kHugeContent,
                         static_cast<std::uint32_t>(kHugeContent),
                         Fill::kMixedThenZeros);
  });
  std::printf("\npeak resident set of one process running DecompressFile:\n");
  long small_kib = 0;
  const std::string null_device = "/dev/null";
  const struct {
    const char* name;
    const std::string& packet;
    const std::string& target;
  } cases[] = {{"1 MiB content", small, target},
               {"256 MiB mixed content", mixed, target},
               {"4 GiB + 5 bytes content, prefix 5", huge, null_device}};
  for (const auto& c : cases) {
    double seconds = 0;
    const long kib = ChildPeakKiB(c.packet, c.target, seconds);
    if (small_kib == 0) small_kib = kib;
    const std::string out =
        c.target == null_device
            ? "out to /dev/null"
            : std::to_string(fs::file_size(c.target)) + " bytes out";
    std::printf("  %-34s %6ld KiB  %+5ld KiB  %.3f s, packet %.1f MiB, %s\n",
                c.name, kib, kib - small_kib, seconds,
                static_cast<double>(fs::file_size(c.packet)) / kMiB,
                out.c_str());
  }
  std::printf(
      "  (target: within 2048 KiB of the 1 MiB packet; the 4 GiB "
      "packet took %.1f s to generate)\n",
      generate);
  fs::remove(small);
  fs::remove(huge);
  fs::remove(target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--decompress") == 0) {
    CodecDecompress(argv[2], argv[3]);
    return 0;
  }
  if (argc > 2) Fail("usage: codec_bench [FOLDER]");
  const bool own_folder = argc < 2;
  const fs::path folder =
      own_folder ? fs::temp_directory_path() /
                       ("veltra-codec-bench-" + std::to_string(getpid()))
                 : fs::path(argv[1]);
  fs::create_directories(folder);
  const std::string packet = folder.string() + "/mixed.pkt";
  const std::string target = folder.string() + "/mixed.out";
  MakeMixedPacket(folder.string(), packet);
  Throughput(packet, target);
  PeakMemory(folder.string(), packet);
  fs::remove(packet);
  fs::remove(target);
  if (own_folder) fs::remove_all(folder);
  return 0;
}
