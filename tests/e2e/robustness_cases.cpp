// Robustness end to end: malformed packets and names through every pass,
// names at and over the platform's length limits, and runs killed part-way
// and run again. Whatever happens, every packet lies in exactly one place,
// byte for byte as it was dropped, and a completed run leaves every
// decompressed file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace veltra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The passes of mode "all" in their order, and where each keeps its packets
// and files in these cases' tree: the inbox "in/" and the receive folder
// "rcv/".
const Pass* const kAllPasses[] = {&kDataPass, &kImagePass, &kAttachmentPass,
                                  &kFileAttachmentPass};
std::string Inbox(const Pass& pass) { return "in/" + pass.sub; }
std::string Copies(const Pass& pass) { return "rcv/" + pass.sub; }
std::string Targets(const Pass& pass) { return "rcv/" + pass.target; }

const std::vector<std::string> kAllArgs = {"all", "{R}in", "{R}rcv/"};
const std::vector<std::string> kDirectArgs = {"df", "{R}in",  "{R}rcv/",
                                              " ",  "{R}tgt", "docs"};

// Bytes that do not compress, the same on every run.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What a Windows console redirected to a file shows of a UTF-8 text: the
// ANSI code page 1252, which holds the Latin-1 letters used here.
std::string Cp1252(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(0xC0 |
                               (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += utf8[i];
    }
  }
  return out;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// A run whose lines are compared as a multiset: the packets of one folder
// come in the file system's order.
Run AnyOrder(std::vector<std::string> args, Lines out = {}) {
  Run run{std::move(args), std::move(out)};
  run.any_order = true;
  return run;
}

// ---------------------------------------------------------------------------
// Bad input: one table of malformed packets and names. Each row's packet is
// dropped under one name into every inbox folder; mode "all" runs the data and
// the three category passes over it, then mode "df" delivers the
// file-attachment packet.

struct Names {
  std::string packet;     // in every inbox folder
  std::string xml;        // the data pass's file in rcv/xml/
  std::string target;     // the category passes' file name
  std::string delivered;  // direct delivery's file in tgt/781/12/docs/
  bool listed = true;     // whether the listing takes the packet
};
const Names kPlainNames = {"781-12-b$-$bin004017.pkt",
                           "781-12-b$-$bin004017.xml", "781-12-b004017.bin",
                           "b.bin"};

struct BadInput {
  std::string label;
  std::string bytes;
  std::string message;  // the codec's message; empty when the packet decodes
  std::string left;     // what every decompressed file holds afterwards
  Names names = kPlainNames;
  Runners runners = Runners::kBoth;
};

std::vector<BadInput> BadInputRows() {
  const std::string hundred = Noise(100, 1);
  const std::string big = Noise(200000, 2);
  // A good packet under a name of an unusual shape.
  const auto name_row = [](std::string label, Names names,
                           Runners runners = Runners::kBoth) {
    const std::string content = "named content";
    return BadInput{std::move(label), PacketBytes(content), "",
                    content,          std::move(names),     runners};
  };
  return {
      {"raw deflate without the zlib header",
       Prefixed(5, Deflated("hello", -15)), "data error", ""},
      // Two whole chunks decode from what is left; the third gives out.
      {"body cut short", PacketBytes(big).substr(0, 4 + 150000),
       "Stream read error", big.substr(0, 2 * 61440)},
      {"prefix larger than the content",
       Prefixed(200000, PacketBytes(hundred).substr(4)), "Stream read error",
       ""},
      {"prefix smaller than the content",
       Prefixed(10, PacketBytes(hundred).substr(4)), "", hundred.substr(0, 10)},
      {"prefix 0 stands for the whole content",
       Prefixed(0, PacketBytes(hundred).substr(4)), "", hundred},
      {"1 byte", "\x01", "Stream read error", ""},
      {"3 bytes", "\x03\x00\x00"s, "Stream read error", ""},
      {"preset dictionary", Prefixed(5, Deflated("hello", 15, "hello world")),
       "need dictionary", ""},
      name_row("name without the $-$ separator",
               {"781-12-scan7004017.pkt", "781-12-scan7004017.xml",
                "004017.1-12-scan7", "scan7.1-12-scan7"}),
      name_row("ending in upper case",
               {"781-12-photo$-$jpg004017.PKT", "781-12-photo$-$jpg004017.xml",
                "781-12-photo004017.jpg", "photo.jpg"}),
      // Windows also matches "*.pkt" against a file's 8.3 short name, whose
      // ending is cut to three letters, and Wine does the same: there the
      // packet is taken and its last four characters are cut like ".pkt".
      // The Linux port matches the long name alone.
      name_row("ending .pktx on Linux",
               {"781-12-x$-$txt004017.pktx", "", "", "", false},
               Runners::kNative),
      name_row("ending .pktx on Windows",
               {"781-12-x$-$txt004017.pktx", "781-12-x$-$txt004017..xml",
                "781-12-x04017..txt0", "x.txt"},
               Runners::kWindows),
      name_row("name with a Latin-1 letter",
               {"781-12-r\u00e9sum\u00e9$-$txt004017.pkt",
                "781-12-r\u00e9sum\u00e9$-$txt004017.xml",
                "781-12-r\u00e9sum\u00e9004017.txt", "r\u00e9sum\u00e9.txt"}),
      name_row("name with a character outside the BMP",
               {"781-12-\U0001F4C4$-$txt004017.pkt",
                "781-12-\U0001F4C4$-$txt004017.xml",
                "781-12-\U0001F4C4004017.txt", "\U0001F4C4.txt"},
               Runners::kNative),
      // Linux names are bytes: one that is not UTF-8 is kept as it is.
      name_row("name with bytes that are not UTF-8",
               {"781-12-b\xFF\xC3(d$-$txt004017.pkt",
                "781-12-b\xFF\xC3(d$-$txt004017.xml",
                "781-12-b\xFF\xC3(d004017.txt", "b\xFF\xC3(d.txt"},
               Runners::kNative),
  };
}

Case BadInputCase(const BadInput& row, Runners runners,
                  const std::string& label) {
  const Names& n = row.names;
  // The console of the Windows program shows names in its ANSI code page.
  const auto shown = [&](const std::string& text) {
    return runners == Runners::kWindows ? Cp1252(text) : text;
  };
  const auto failed = [&](const Pass& pass) {
    return row.message.empty() ? Lines{} : Lines{pass.error + row.message};
  };
  Lines packet_lines[4];
  Lines direct_lines;
  std::vector<Entry> before, after = ReceiveTree("rcv/");
  for (const Pass* pass : kAllPasses) {
    before.push_back({Inbox(*pass) + n.packet, row.bytes});
    after.push_back(Folder(Inbox(*pass)));
  }
  after = Tree({after, SortingFolders()});
  if (!n.listed) {
    after = Tree({after, before});
  } else {
    packet_lines[0] =
        Join({{shown("Decompressing " + n.packet)},
              row.message.empty()
                  ? Lines{"File has been decompressed.",
                          shown("Decompressed file : {R}rcv/xml/" + n.xml)}
                  : failed(kDataPass)});
    for (int c = 0; c < 3; ++c) {
      packet_lines[c + 1] = Join(
          {{shown("Decompressing " + n.packet)}, failed(*kCategoryPasses[c])});
    }
    direct_lines =
        Join({{shown("Decompressing " + n.packet), "Executing GetFileInfo.."},
              failed(kFileAttachmentPass)});
    for (const Pass* pass : {&kDataPass, &kImagePass, &kAttachmentPass}) {
      after.push_back({Inbox(*pass) + n.packet, row.bytes});
    }
    const std::string sorted = row.message.empty() ? "success/" : "fail/";
    after.push_back({kFa + sorted + n.packet, row.bytes});
    after.push_back({"rcv/" + n.packet, row.bytes});
    after.push_back(File("rcv/xml/" + n.xml, row.left));
    for (const Pass* pass : kCategoryPasses) {
      after.push_back({Copies(*pass) + n.packet, row.bytes});
      after.push_back(File(Targets(*pass) + n.target, row.left));
    }
    after = Tree({after, FolderChain("tgt/781/12/docs/")});
    after.push_back(File("tgt/781/12/docs/" + n.delivered, row.left));
  }
  return {"bad input: " + label,
          before,
          {{kAllArgs, AllRun(packet_lines[0], packet_lines[1], packet_lines[2],
                             packet_lines[3])},
           {kDirectArgs, DirectRun(direct_lines)}},
          after,
          runners};
}

// A row whose name is not ASCII runs once for each runner, as each console
// shows the name in its own encoding.
std::vector<Case> BadInputCases() {
  std::vector<Case> cases;
  for (const BadInput& row : BadInputRows()) {
    if (row.runners == Runners::kBoth && !IsAscii(row.names.packet)) {
      cases.push_back(
          BadInputCase(row, Runners::kNative, row.label + " on Linux"));
      cases.push_back(
          BadInputCase(row, Runners::kWindows, row.label + " on Windows"));
    } else {
      cases.push_back(BadInputCase(row, row.runners, row.label));
    }
  }
  return cases;
}

// ---------------------------------------------------------------------------
// Long names. Windows: the codec's touch step takes a target path of 259
// characters and refuses one of 260. Linux: a name of 255 bytes works, one of
// 256 is refused by the kernel. Either way the packet gets its error line and
// stays in the inbox, or goes to fail/ in direct delivery.

constexpr std::ptrdiff_t kWindowsPathLimit = 259;

std::string Repeat(char c, std::ptrdiff_t n) {
  EXPECT_GT(n, 0) << "the temporary folder's path is too long for this case";
  return std::string(static_cast<std::size_t>(std::max<std::ptrdiff_t>(n, 0)),
                     c);
}

std::string InvalidName(const std::string& path) {
  return "Invalid file name - " + path;
}

// The length of `rel` under the root as the program sees it.
std::ptrdiff_t ShownLength(const std::string& shown_root,
                           const std::string& rel) {
  return static_cast<std::ptrdiff_t>(shown_root.size() + rel.size());
}

// Data and attachment packets whose targets are 259 and 260 characters
// long. Every other path (packet, copy) stays within the limit, so that a
// real Windows without long paths behaves the same.
Case WindowsLimitAllCase() {
  Case c{
      "Windows: mode all takes target paths of 259 characters and refuses "
      "260"};
  c.runners = Runners::kWindows;
  c.runs = {AnyOrder(kAllArgs)};
  c.complete = [](const std::string& shown_root, Case& full) {
    const auto length = static_cast<std::ptrdiff_t>(shown_root.size());
    std::vector<Entry> tree = ReceiveTree("rcv/");
    Lines data, attachments;
    for (const std::ptrdiff_t n : {kWindowsPathLimit, kWindowsPathLimit + 1}) {
      const std::string base = Repeat('d', n - length - 12);
      const std::string xml = "rcv/xml/" + base + ".xml";
      EXPECT_EQ(ShownLength(shown_root, xml), n);
      full.before.push_back(Packet("in/" + base + ".pkt", "long"));
      tree.push_back(Packet("in/" + base + ".pkt", "long"));
      tree.push_back(Packet("rcv/" + base + ".pkt", "long"));
      data.push_back("Decompressing " + base + ".pkt");
      if (n == kWindowsPathLimit) {
        data.insert(data.end(), {"File has been decompressed.",
                                 "Decompressed file : {R}" + xml});
        tree.push_back(File(xml, "long"));
      } else {
        data.push_back(kDataPass.error + InvalidName("{R}" + xml));
      }
      const std::string stem = Repeat('a', n - length - 33);
      const std::string name = stem + "$-$txt004017.pkt";
      const std::string target =
          "rcv/attachments/attach/" + stem + "004017.txt";
      EXPECT_EQ(ShownLength(shown_root, target), n);
      full.before.push_back(Packet("in/attachments/" + name, "long"));
      tree.push_back(Packet("in/attachments/" + name, "long"));
      tree.push_back(Packet("rcv/attachments/" + name, "long"));
      attachments.push_back("Decompressing " + name);
      if (n == kWindowsPathLimit) {
        tree.push_back(File(target, "long"));
      } else {
        attachments.push_back(kAttachmentPass.error +
                              InvalidName("{R}" + target));
      }
    }
    full.runs[0].out = AllRun(data, {}, attachments, {});
    full.after = Tree({tree, {Folder("in/"), Folder("in/attachments/")}});
  };
  return c;
}

// Direct delivery under a target root deeper than the inbox, so that the
// packet's own paths stay shorter than its target's.
Case WindowsLimitDirectCase() {
  const std::string deep = std::string(40, 't');
  Case c{
      "Windows: direct delivery takes target paths of 259 characters and "
      "refuses 260"};
  c.runners = Runners::kWindows;
  c.runs = {AnyOrder({"df", "{R}in", "{R}rcv/", " ", "{R}" + deep, "d"})};
  c.complete = [deep](const std::string& shown_root, Case& full) {
    const auto length = static_cast<std::ptrdiff_t>(shown_root.size());
    full.after = Tree({ReceiveTree("rcv/"),
                       SortingFolders(),
                       {Folder("in/"), Folder(kFa)},
                       FolderChain(deep + "/7/1/d/")});
    Lines packets;
    for (const std::ptrdiff_t n : {kWindowsPathLimit, kWindowsPathLimit + 1}) {
      const std::string stem = Repeat('f', n - length - 51);
      const std::string name = "7-1-" + stem + "$-$txt004017.pkt";
      const std::string target = deep + "/7/1/d/" + stem + ".txt";
      EXPECT_EQ(ShownLength(shown_root, target), n);
      full.before.push_back(Packet(kFa + name, "long"));
      if (n == kWindowsPathLimit) {
        packets = Join({packets, Delivered(name)});
        full.after.push_back(Packet(kFa + "success/" + name, "long"));
        full.after.push_back(File(target, "long"));
      } else {
        packets =
            Join({packets, DeliveryFailed(name, InvalidName("{R}" + target))});
        full.after.push_back(Packet(kFa + "fail/" + name, "long"));
      }
    }
    full.runs[0].out = DirectRun(packets);
  };
  return c;
}

std::vector<Case> LinuxLimitCases() {
  const std::string base = std::string(251, 'd');
  // So the XML target gets too long by its folder: a receive folder given
  // without separator makes "xml" part of one name of 256 bytes. The tree's
  // other names are longer still and are not created either.
  const std::string recv = std::string(253, 'r');
  // A site-number width longer than the name makes the whole name the
  // suffix: the target repeats the base and is 255 and 256 bytes long.
  constexpr std::size_t kRepeated = 125;
  static_assert(kRepeated + (kRepeated + 3) + 2 == 255);
  const std::string stem = std::string(kRepeated, 'a') + "$-$";
  const std::string fits = stem + "b.pkt", over = stem + "bb.pkt";
  const std::string fits_target = std::string(kRepeated, 'a') + stem + "b.";
  const std::string over_target = std::string(kRepeated, 'a') + stem + "bb.";
  std::vector<Case> cases = {
      // A data packet's XML file is named as long as the packet itself.
      {"Linux: a data packet and its XML file named with 255 bytes",
       {Packet("in/" + base + ".pkt", "long")},
       {AnyOrder({"d", "{R}in", "{R}rcv/"},
                 PassRun(kDataPass,
                         {"Decompressing " + base + ".pkt",
                          "File has been decompressed.",
                          "Decompressed file : {R}rcv/xml/" + base + ".xml"}))},
       Tree({ReceiveTree("rcv/"),
             {Folder("in/"), Packet("in/" + base + ".pkt", "long"),
              Packet("rcv/" + base + ".pkt", "long"),
              File("rcv/xml/" + base + ".xml", "long")}}),
       Runners::kNative},
      {"Linux: a data packet whose XML folder is named with 256 bytes fails",
       {Packet("in/p.pkt", "long")},
       {AnyOrder(
           {"d", "{R}in", "{R}" + recv},
           PassRun(kDataPass, {"Decompressing p.pkt",
                               kDataPass.error +
                                   InvalidName("{R}" + recv + "xml/p.xml")}))},
       {Folder("in/"), Packet("in/p.pkt", "long"), Folder(recv + "/")},
       Runners::kNative},
      {"Linux: attachment target names of 255 bytes work and of 256 fail",
       {Packet("in/attachments/" + fits, "long"),
        Packet("in/attachments/" + over, "long")},
       {AnyOrder({"a", "{R}in", "{R}rcv/", std::string(100, '0')},
                 PassRun(kAttachmentPass,
                         {"Decompressing " + fits, "Decompressing " + over,
                          kAttachmentPass.error +
                              InvalidName("{R}rcv/attachments/attach/" +
                                          over_target)}))},
       Tree({ReceiveTree("rcv/"),
             {Folder("in/"), Folder("in/attachments/"),
              Packet("in/attachments/" + fits, "long"),
              Packet("in/attachments/" + over, "long"),
              Packet("rcv/attachments/" + fits, "long"),
              Packet("rcv/attachments/" + over, "long"),
              File("rcv/attachments/attach/" + fits_target, "long")}}),
       Runners::kNative},
  };
  // Direct delivery into a target folder named with 255 and 256 bytes.
  for (const std::size_t length : {255u, 256u}) {
    const std::string folder(length, 'd');
    const std::string name = "7-1-f$-$txt004017.pkt";
    const bool fit = length == 255;
    const std::string target = "tgt/7/1/" + folder + "/f.txt";
    cases.push_back(
        {"Linux: a target folder named with " + std::to_string(length) +
             (fit ? " bytes works" : " bytes fails"),
         {Packet(kFa + name, "long")},
         {AnyOrder({"df", "{R}in", "{R}rcv/", " ", "{R}tgt", folder},
                   DirectRun(fit ? Delivered(name)
                                 : DeliveryFailed(
                                       name, InvalidName("{R}" + target))))},
         Tree({ReceiveTree("rcv/"),
               SortingFolders(),
               {Folder("in/"), Folder(kFa),
                Packet(kFa + (fit ? "success/" : "fail/") + name, "long")},
               FolderChain("tgt/7/1/"),
               fit ? std::vector<Entry>{Folder("tgt/7/1/" + folder + "/"),
                                        File(target, "long")}
                   : std::vector<Entry>{}}),
         Runners::kNative});
  }
  return cases;
}

std::vector<Case> LongNameCases() {
  std::vector<Case> cases = {WindowsLimitAllCase(), WindowsLimitDirectCase()};
  for (Case& c : LinuxLimitCases()) cases.push_back(std::move(c));
  return cases;
}

// ---------------------------------------------------------------------------
// Interrupted runs: the program is killed at several points of a run over an
// inbox of every category, then run again to the end.

// One packet as its producer dropped it, and where it may be found.
struct Dropped {
  std::string name, bytes, content;  // content: what it decompresses to
  // Earlier versions of the packet and of its content, when the producer
  // dropped it again.
  std::vector<std::string> old_bytes, old_contents;
  // Where the packet may lie; the last one is where a completed run leaves it.
  std::vector<std::string> places;
  std::string copy;    // its copy in the receive tree, if the run makes one
  std::string target;  // its decompressed file, if the run makes one
  // Places that say the packet's work is done: its files must be whole there.
  std::set<std::string> done;
  Lines lines;  // the lines of a run that finds it in the inbox
};
using Packets = std::vector<Dropped>;

enum class Mode { kAll, kDirect };

std::string Text(std::size_t size) {
  std::string text;
  while (text.size() < size)
    text += "<row n=\"" + std::to_string(text.size()) + "\"/>\n";
  text.resize(size);
  return text;
}

// A packet's content: mostly a few KiB; when `large`, some larger than one
// 61,440-byte chunk and a few of up to a MiB, so that a kill lands inside a
// file. Text that compresses well or noise that does not.
std::string Content(std::mt19937& random, std::size_t index, bool large) {
  std::size_t size = random() % 6000;
  if (large && index % 7 == 3) size = 61441 + random() % 400000;
  if (large && index % 31 == 5) size = (1 << 19) + random() % (1 << 19);
  if (random() % 2 == 0)
    return Noise(size, static_cast<std::uint32_t>(random()));
  return Text(size);
}

// `counts` packets of the data, image, attachment and file-attachment
// folders; every twentieth is of 0 bytes, as many have an empty content,
// as many are not packets at all.
Packets DropInbox(const std::array<std::size_t, 4>& counts, Mode mode) {
  std::mt19937 random(20240601);
  Packets packets;
  for (int category = 0; category < 4; ++category) {
    const Pass& pass = *kAllPasses[category];
    for (std::size_t i = 0; i < counts[category]; ++i) {
      Dropped p;
      const std::string id = std::to_string(i);
      std::string target;
      switch (category) {
        case 0:
          p.name = "D" + id + ".pkt";
          target = "D" + id + ".xml";
          break;
        case 1:
          p.name = "img" + id + "$-$jpg004017.pkt";
          target = "img" + id + "004017.jpg";
          break;
        case 2:
          p.name = "att" + id + "$-$pdf004017.pkt";
          target = "att" + id + "004017.pdf";
          break;
        default:
          p.name = id + "$$7" + std::to_string(i % 4) + "-" +
                   std::to_string(i % 3) + "-fa" + id + "$-$bin004017.pkt";
          target = id + "$$7" + std::to_string(i % 4) + "-" +
                   std::to_string(i % 3) + "-fa" + id + "004017.bin";
      }
      const bool zero = i % 20 == 0, empty = i % 20 == 1, bad = i % 20 == 2;
      if (bad) {
        p.bytes = "not a packet " + id;
      } else if (!zero) {
        // Packets that the run does not take need no size.
        const bool taken = mode == Mode::kAll || category == 3;
        p.content = empty ? "" : Content(random, i, taken);
        // The largest: a small packet that takes a while to decompress.
        if (category == (mode == Mode::kAll ? 1 : 3) && i == 3)
          p.content = Text(8 << 20);
        p.bytes = PacketBytes(p.content);
      }
      const std::string home = Inbox(pass) + p.name;
      const std::string decompressing = "Decompressing " + p.name;
      const std::string failed = pass.error + "data error";
      const std::string zero_line =
          "Zero size file. (Moving it to Empty folder) " + p.name;
      if (mode == Mode::kDirect && category != 3) {
        p.places = {home};  // not direct delivery's: never touched
      } else if (zero) {
        p.places = {home, "rcv/empty/" + p.name};
      } else if (mode == Mode::kAll) {
        p.copy = Copies(pass) + p.name;
        p.target = Targets(pass) + target;
        p.places = {home};
        if (category == 0) {
          p.lines = {decompressing};
          if (bad) {
            p.lines.push_back(failed);
          } else {
            p.lines.push_back("File has been decompressed.");
            p.lines.push_back("Decompressed file : {R}" + p.target);
          }
          if (empty) {
            p.lines.push_back(zero_line);
            p.places.push_back("rcv/empty/" + p.name);
            p.done.insert(p.places.back());
          }
        } else {
          p.lines = bad ? Lines{decompressing, failed} : Lines{decompressing};
        }
      } else {
        p.target = "tgt/7" + std::to_string(i % 4) + "/" +
                   std::to_string(i % 3) + "/docs/fa" + id + ".bin";
        const std::string sorted = bad     ? "fail/"
                                   : empty ? "empty/"
                                           : "success/";
        p.places = {home, kFa + sorted + p.name};
        if (!bad) p.done.insert(p.places.back());
        p.lines = {decompressing, "Executing GetFileInfo.."};
        if (bad) p.lines.push_back(failed);
        if (empty) p.lines.push_back(zero_line);
      }
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

// The producer sends the larger packets again with a new, shorter content.
// A file rewritten over its old bytes without being emptied first would then
// keep a tail of the old content after a kill, or even after a complete run.
// Returns the packets as they are now, and the files to write.
std::pair<Packets, std::vector<Entry>> DropAgain(Packets packets) {
  std::vector<Entry> resent;
  for (Dropped& p : packets) {
    if (p.content.size() <= 61440 || p.places.size() != 1) continue;
    p.old_bytes.push_back(p.bytes);
    p.old_contents.push_back(p.content);
    p.content = "sent again: " + p.content.substr(0, p.content.size() / 2);
    p.bytes = PacketBytes(p.content);
    resent.push_back(File(p.places.front(), p.bytes));
  }
  return {std::move(packets), std::move(resent)};
}

// Whether `part` is the beginning of the current or an earlier version.
bool IsPrefixOfAny(const std::string& part, const std::string& current,
                   const std::vector<std::string>& earlier) {
  const auto is_prefix = [&](const std::string& whole) {
    return part.size() <= whole.size() &&
           whole.compare(0, part.size(), part) == 0;
  };
  return is_prefix(current) ||
         std::any_of(earlier.begin(), earlier.end(), is_prefix);
}

// Checks the tree left by a run. Always: each packet lies in exactly one of
// its places, unchanged; copies and decompressed files hold the beginning of
// one version of their bytes, never other bytes; a packet sorted as done has
// whole files; nothing else lies in the tree. After a completed run each
// packet lies where such a run leaves it, and every file is whole. Returns
// how many files were found cut short.
std::size_t CheckPackets(const fs::path& root, const Packets& packets,
                         bool completed) {
  std::map<std::string, std::string> files = Snapshot(root);
  for (auto it = files.begin(); it != files.end();) {
    it = it->first.back() == '/' ? files.erase(it) : std::next(it);
  }
  const auto take = [&](const std::string& path) -> std::optional<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    std::string bytes = std::move(found->second);
    files.erase(found);
    return bytes;
  };
  std::size_t short_files = 0;
  for (const Dropped& p : packets) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> found;
    for (const std::string& place : p.places) {
      const std::optional<std::string> bytes = take(place);
      if (!bytes) continue;
      found.push_back(place);
      EXPECT_TRUE(*bytes == p.bytes) << "packet changed at " << place;
    }
    if (found.size() != 1) {
      ADD_FAILURE() << "the packet lies in " << found.size() << " places";
      continue;
    }
    const bool whole_expected = completed || p.done.count(found[0]) > 0;
    if (completed) {
      EXPECT_EQ(found[0], p.places.back());
    }
    const auto check_file = [&](const std::string& path,
                                const std::string& whole,
                                const std::vector<std::string>& earlier) {
      if (path.empty()) return;
      const std::optional<std::string> bytes = take(path);
      if (!bytes) {
        EXPECT_FALSE(whole_expected) << "missing " << path;
        return;
      }
      EXPECT_TRUE(IsPrefixOfAny(*bytes, whole, earlier))
          << path << " holds other bytes";
      if (whole_expected) {
        EXPECT_EQ(bytes->size(), whole.size()) << path << " is not whole";
      } else if (bytes->size() < whole.size()) {
        ++short_files;
      }
    };
    check_file(p.copy, p.bytes, p.old_bytes);
    check_file(p.target, p.content, p.old_contents);
  }
  for (const auto& [path, bytes] : files)
    ADD_FAILURE() << "unexpected " << path;
  return short_files;
}

// Whether a packet's lines are still to come: it lies in its inbox, and the
// run that takes it writes them.
bool Waiting(const fs::path& root, const Dropped& p) {
  return !p.lines.empty() && fs::exists(root / p.places.front());
}

// Kills after each count of lines, then after `delays` delays of up to
// `max_delay_ms`, the same on every run of the test.
std::vector<KillPoint> KillPoints(std::initializer_list<std::size_t> lines,
                                  int delays = 0, int max_delay_ms = 1) {
  std::vector<KillPoint> points;
  for (std::size_t n : lines) points.push_back({n, {}});
  std::mt19937 random(7);
  for (int i = 0; i < delays; ++i) {
    points.push_back(
        {0, std::chrono::milliseconds(1 + random() % max_delay_ms)});
  }
  return points;
}

// What the runs of one interrupted case find out as they go.
struct Tally {
  std::string aim;  // the packet whose line the aimed kills wait for
  std::size_t runs = 0, killed = 0, short_files = 0;
};

// How many packets of each pass the inbox holds, and where the runs before
// the last one are killed.
struct Scale {
  std::array<std::size_t, 4> counts;
  std::vector<KillPoint> kills;
};

// Runs killed at `kills`, then one run to the end. Halfway, in mode "all", a
// run to its end, after which the producer sends packets again; then two
// runs killed shortly after the line of the largest packet still waiting,
// once its copy is done and while it is decompressed (in mode "all" over the
// file of its earlier version). Two tries, as the copy's time varies.
Case InterruptedCase(std::string name, Mode mode, Scale native, Scale wine) {
  Case c{std::move(name)};
  c.complete = [mode, native, wine](const std::string&, Case& full) {
    const bool all = mode == Mode::kAll;
    const Scale& scale = CurrentRunner().windows() ? wine : native;
    const std::vector<KillPoint>& kills = scale.kills;
    const std::vector<std::string> args = all ? kAllArgs : kDirectArgs;

    const auto dropped =
        std::make_shared<const Packets>(DropInbox(scale.counts, mode));
    for (const Dropped& p : *dropped) {
      full.before.push_back(File(p.places.front(), p.bytes));
    }
    const auto tally = std::make_shared<Tally>();
    const auto killed_run = [&](const KillPoint& at,
                                std::shared_ptr<const Packets> packets) {
      Run run{args};
      run.kill = at;
      run.check = [tally, packets](const fs::path& root,
                                   const Outcome& outcome) {
        ++tally->runs;
        tally->killed += outcome.killed;
        tally->short_files += CheckPackets(root, *packets, !outcome.killed);
      };
      return run;
    };
    const std::size_t middle = kills.size() / 2;
    for (std::size_t k = 0; k < middle; ++k) {
      full.runs.push_back(killed_run(kills[k], dropped));
    }
    std::shared_ptr<const Packets> packets = dropped;
    auto resent = std::make_shared<const std::vector<Entry>>();
    if (all) {
      // A run to its end, then the producer sends packets again.
      full.runs.push_back(killed_run({}, dropped));
      auto [again, files] = DropAgain(*dropped);
      packets = std::make_shared<const Packets>(std::move(again));
      resent = std::make_shared<const std::vector<Entry>>(std::move(files));
    }
    for (const int ms : {2, 5}) {
      Run aimed = killed_run({0, std::chrono::milliseconds(ms)}, packets);
      const bool first_try = ms == 2;
      aimed.prepare = [tally, packets, resent, first_try](const fs::path& root,
                                                          Run& run) {
        if (first_try) {
          WriteTree(root, *resent);
          const Dropped& largest =
              *std::max_element(packets->begin(), packets->end(),
                                [&](const Dropped& a, const Dropped& b) {
                                  return !Waiting(root, a) ||
                                         (Waiting(root, b) &&
                                          a.content.size() < b.content.size());
                                });
          tally->aim = largest.name;
        }
        run.kill->line = "Decompressing " + tally->aim;
      };
      full.runs.push_back(std::move(aimed));
    }
    for (std::size_t k = middle; k < kills.size(); ++k) {
      full.runs.push_back(killed_run(kills[k], packets));
    }
    // The run to the end handles every packet that a killed run left in its
    // inbox, with its lines, and leaves every file whole.
    Run last = AnyOrder(args);
    last.prepare = [packets, all](const fs::path& root, Run& run) {
      run.out = all ? AllRun() : DirectRun({});
      for (const Dropped& p : *packets) {
        if (Waiting(root, p)) run.out = Join({run.out, p.lines});
      }
    };
    last.check = [tally, packets](const fs::path& root, const Outcome&) {
      CheckPackets(root, *packets, true);
      std::printf(
          "[ robust   ] %zu packets, %zu of %zu runs killed, %zu files found "
          "cut short\n",
          packets->size(), tally->killed, tally->runs, tally->short_files);
    };
    full.runs.push_back(std::move(last));
  };
  return c;
}

// Native: hundreds of packets, six kill points and the aimed ones. Under
// Wine every start and every file costs far more, and the start takes too
// long to aim a delay: tens of packets, a kill after so many lines and the
// aimed ones.
std::vector<Case> InterruptedCases() {
  return {
      InterruptedCase("mode all killed at several points and run again leaves "
                      "every packet in one place and its files whole",
                      Mode::kAll,
                      {{90, 70, 70, 70}, KillPoints({3, 60, 250, 420}, 2, 60)},
                      {{10, 10, 10, 10}, KillPoints({30})}),
      InterruptedCase("direct delivery killed at several points and run again "
                      "leaves every packet in one place and its file whole",
                      Mode::kDirect,
                      {{20, 20, 20, 240}, KillPoints({3, 30, 60, 90}, 2, 60)},
                      {{4, 4, 4, 28}, KillPoints({20})}),
  };
}

INSTANTIATE_TEST_SUITE_P(BadInput, EndToEnd,
                         ::testing::ValuesIn(BadInputCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(LongNames, EndToEnd,
                         ::testing::ValuesIn(LongNameCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Interrupted, EndToEnd,
                         ::testing::ValuesIn(InterruptedCases()), CaseName);

}  // namespace
}  // namespace veltra::e2e
