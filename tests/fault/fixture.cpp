#include "fixture.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace veltra::fault {
namespace fs = std::filesystem;

namespace {

// Rows of XML-like text, `size` bytes.
std::string Text(std::size_t size, int seed) {
  std::string text;
  for (int row = 0; text.size() < size; ++row) {
    text += "<row id=\"" + std::to_string(seed) + "-" + std::to_string(row) +
            "\">value " + std::to_string(row * 7919 % 1000) + "</row>\n";
  }
  text.resize(size);
  return text;
}

// Bytes that do not compress: a body of more than one 65,536-byte read and
// content of more than one 61,440-byte chunk.
std::string Noise(std::size_t size) {
  std::mt19937 bits(20240501);
  std::string noise(size, '\0');
  for (char& c : noise) c = static_cast<char>(bits() & 0xFF);
  return noise;
}

std::string Prefix(std::uint32_t size) {
  return {static_cast<char>(size & 0xFF), static_cast<char>(size >> 8 & 0xFF),
          static_cast<char>(size >> 16 & 0xFF),
          static_cast<char>(size >> 24 & 0xFF)};
}

std::string Body(const std::string& content) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  std::string body(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(body.data()), &size,
               reinterpret_cast<const Bytef*>(content.data()),
               static_cast<uLong>(content.size())) != Z_OK) {
    throw std::runtime_error("zlib cannot compress the fixture");
  }
  body.resize(size);
  return body;
}

std::string Whole(const std::string& content) {
  return Prefix(static_cast<std::uint32_t>(content.size())) + Body(content);
}
// The zero rule: a prefix of 0 stands for all of the content.
std::string PrefixZero(const std::string& content) {
  return Prefix(0) + Body(content);
}
// Cut short in transfer: half of the body is missing.
std::string CutShort(const std::string& content) {
  const std::string whole = Whole(content);
  return whole.substr(0, 4 + (whole.size() - 4) / 2);
}
std::string NotZlib() { return Prefix(40) + Text(40, 0); }

std::string Category(const std::string& folder) {
  if (folder == "images/") return "images/imgs/";
  return folder + "attach/";
}

Packet Make(std::string folder, std::string name, Kind kind, std::string bytes,
            std::string content, std::string category_name,
            std::string delivered) {
  Packet packet{std::move(folder),
                std::move(name),
                kind,
                std::move(bytes),
                std::move(content),
                {},
                {}};
  if (packet.folder.empty()) {
    packet.decoded = std::string(kReceive) + "xml/" +
                     packet.name.substr(0, packet.name.size() - 4) + ".xml";
  } else {
    packet.decoded = kReceive + Category(packet.folder) + category_name;
  }
  if (!delivered.empty()) packet.delivered = kTargetRoot + delivered;
  return packet;
}

std::vector<Packet> MakeFixture() {
  const std::string report = Text(3000, 1);
  const std::string noise = Noise(70000);
  const std::string image = Text(5000, 2);
  const std::string scan = Text(4000, 3);
  const std::string doc = Text(6000, 4);
  const std::string notes = Text(3000, 5);
  const std::string far = Text(100, 6);
  const auto data = [](std::string name, Kind kind, std::string bytes,
                       std::string content = {}) {
    return Make("", std::move(name), kind, std::move(bytes), std::move(content),
                {}, {});
  };
  const auto item = [](std::string folder, std::string name, Kind kind,
                       std::string bytes, std::string content,
                       std::string category_name, std::string delivered = {}) {
    return Make(std::move(folder), std::move(name), kind, std::move(bytes),
                std::move(content), std::move(category_name),
                std::move(delivered));
  };
  const std::string fa = "fileattachments/";
  return {
      data("A100.pkt", Kind::kContent, Whole(report), report),
      data("A101.pkt", Kind::kContent, Whole(noise), noise),
      data("A102.pkt", Kind::kContent, PrefixZero(report), report),
      data("A103.pkt", Kind::kEmptyContent, Whole("")),
      data("A104.pkt", Kind::kZeroBytes, ""),
      data("A105.pkt", Kind::kBroken, NotZlib()),
      data("A106.pkt", Kind::kBroken, CutShort(report)),
      data("A107.pkt", Kind::kBroken, "\x05\x00"),
      item("images/", "photo01$-$jpg004017.pkt", Kind::kContent, Whole(image),
           image, "photo01004017.jpg"),
      item("images/", "scan02$-$png004017.pkt", Kind::kContent,
           PrefixZero(scan), scan, "scan02004017.png"),
      item("images/", "blank$-$gif004017.pkt", Kind::kEmptyContent, Whole(""),
           "", "blank004017.gif"),
      item("images/", "zero$-$jpg004017.pkt", Kind::kZeroBytes, "", "",
           "zero004017.jpg"),
      item("images/", "bad$-$jpg004017.pkt", Kind::kBroken, NotZlib(), "",
           "bad004017.jpg"),
      item("attachments/", "doc1$-$pdf004017.pkt", Kind::kContent, Whole(doc),
           doc, "doc1004017.pdf"),
      item("attachments/", "doc2$-$txt004017.pkt", Kind::kBroken, CutShort(doc),
           "", "doc2004017.txt"),
      item("attachments/", "doc3$-$txt004017.pkt", Kind::kZeroBytes, "", "",
           "doc3004017.txt"),
      item("attachments/", "doc4$-$txt004017.pkt", Kind::kEmptyContent,
           Whole(""), "", "doc4004017.txt"),
      item(fa, "582$$781-12-report$-$pdf004017.pkt", Kind::kContent,
           Whole(report), report, "582$$781-12-report004017.pdf",
           "781/12/docs/report.pdf"),
      item(fa, "781-13-notes$-$txt004017.pkt", Kind::kContent,
           PrefixZero(notes), notes, "781-13-notes004017.txt",
           "781/13/docs/notes.txt"),
      item(fa, "781-14-blank$-$txt004017.pkt", Kind::kEmptyContent, Whole(""),
           "", "781-14-blank004017.txt", "781/14/docs/blank.txt"),
      item(fa, "781-15-cut$-$txt004017.pkt", Kind::kBroken, CutShort(notes), "",
           "781-15-cut004017.txt", "781/15/docs/cut.txt"),
      item(fa, "781-16-zero$-$txt004017.pkt", Kind::kZeroBytes, "", "",
           "781-16-zero004017.txt", "781/16/docs/zero.txt"),
      item(fa, "781-17-bad$-$txt004017.pkt", Kind::kBroken, NotZlib(), "",
           "781-17-bad004017.txt", "781/17/docs/bad.txt"),
      // Its transaction and record ids are "..": direct delivery refuses it.
      item(fa, "..-..-x$-$txt004017.pkt", Kind::kContent, Whole(far), far,
           "..-..-x004017.txt"),
  };
}

}  // namespace

const std::vector<Packet>& Fixture() {
  static const std::vector<Packet> fixture = MakeFixture();
  return fixture;
}

std::string SortingFolder(const char* which) {
  return std::string(kInbox) + "fileattachments/" + which;
}
std::string EmptyFolder() { return std::string(kReceive) + "empty/"; }

std::vector<std::string> AllPlaces(const Packet& packet) {
  std::vector<std::string> places = {packet.InInbox(),
                                     EmptyFolder() + packet.name};
  if (packet.Direct()) {
    for (const char* which : {"success/", "fail/", "empty/"}) {
      places.push_back(SortingFolder(which) + packet.name);
    }
  }
  return places;
}

std::vector<std::string> AllowedPlaces(const Packet& packet, Mode mode) {
  std::vector<std::string> places = {packet.InInbox()};
  // The listing sets aside a packet of 0 bytes; the data pass one whose
  // content is empty.
  if (packet.kind == Kind::kZeroBytes &&
      (mode == Mode::kAll || packet.Direct())) {
    places.push_back(EmptyFolder() + packet.name);
  }
  if (mode == Mode::kAll) {
    if (packet.folder.empty() && packet.kind == Kind::kEmptyContent) {
      places.push_back(EmptyFolder() + packet.name);
    }
    return places;
  }
  if (!packet.Direct() || packet.kind == Kind::kZeroBytes) return places;
  // Any failure may send a packet to the fail folder (with its error line).
  places.push_back(SortingFolder("fail/") + packet.name);
  if (packet.kind == Kind::kContent && !packet.Refused()) {
    places.push_back(SortingFolder("success/") + packet.name);
  }
  if (packet.kind == Kind::kEmptyContent) {
    places.push_back(SortingFolder("empty/") + packet.name);
  }
  return places;
}

std::string FinalPlace(const Packet& packet, Mode mode) {
  const bool handled = mode == Mode::kAll || packet.Direct();
  if (!handled) return packet.InInbox();
  if (packet.kind == Kind::kZeroBytes) return EmptyFolder() + packet.name;
  if (mode == Mode::kAll) {
    const bool set_aside =
        packet.folder.empty() && packet.kind == Kind::kEmptyContent;
    return set_aside ? EmptyFolder() + packet.name : packet.InInbox();
  }
  switch (packet.kind) {
    case Kind::kEmptyContent:
      return SortingFolder("empty/") + packet.name;
    case Kind::kContent:
      if (!packet.Refused()) return SortingFolder("success/") + packet.name;
      break;
    default:
      break;
  }
  return SortingFolder("fail/") + packet.name;
}

std::vector<std::string> AllowedFiles(Mode mode) {
  std::vector<std::string> files;
  for (const Packet& packet : Fixture()) {
    const std::vector<std::string> places = AllowedPlaces(packet, mode);
    files.insert(files.end(), places.begin(), places.end());
    if (packet.kind == Kind::kZeroBytes) continue;
    if (mode == Mode::kAll) {
      files.push_back(packet.Copy());
      files.push_back(packet.decoded);
    } else if (packet.Direct() && !packet.Refused()) {
      files.push_back(packet.delivered);
    }
  }
  return files;
}

std::vector<std::string> AllowedFolders() {
  std::vector<std::string> folders = {"t/", kTargetRoot};
  for (const char* sub : {"", "images/", "attachments/", "fileattachments/",
                          "fileattachments/success/", "fileattachments/fail/",
                          "fileattachments/empty/"}) {
    folders.push_back(kInbox + std::string(sub));
  }
  for (const char* sub :
       {"", "images/", "images/imgs/", "images/log/", "attachments/",
        "attachments/attach/", "attachments/log/", "fileattachments/",
        "fileattachments/attach/", "fileattachments/log/", "log/", "log/trace/",
        "xml/", "empty/"}) {
    folders.push_back(kReceive + std::string(sub));
  }
  for (const Packet& packet : Fixture()) {
    if (packet.delivered.empty()) continue;
    // The delivery folder and its parents below the target root.
    for (fs::path folder = fs::path(packet.delivered).parent_path();
         folder.string() + "/" != kTargetRoot; folder = folder.parent_path()) {
      folders.push_back(folder.string() + "/");
    }
  }
  return folders;
}

void WriteInbox(const std::string& root) {
  for (const char* folder :
       {"", "images/", "attachments/", "fileattachments/"}) {
    fs::create_directories(fs::path(root) / kInbox / folder);
  }
  for (const Packet& packet : Fixture()) {
    std::ofstream(fs::path(root) / packet.InInbox(), std::ios::binary)
        << packet.bytes;
  }
}

}  // namespace veltra::fault
