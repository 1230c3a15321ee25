// veltra-pack: makes packets and unpacks them, for the people who produce
// packets and for operators, and shows what veltra-light does with a packet
// name. Unlike TCompress::CompressFile, which keeps its failures to itself,
// every failure here ends with a message and exit status 1, a failed write
// of its own output included; wrong arguments end with the usage and 2.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/failure.h"
#include "codec/compress.h"
#include "passes/direct_delivery.h"
#include "passes/name_grammar.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "run/json_reader.h"
#include "run/run_record.h"
#include "run/settings.h"

namespace veltra {
namespace {

constexpr std::u16string_view kUsage =
    u"Usage:\n"
    u"  veltra-pack FILE PACKET     compress FILE into the packet PACKET, "
    u"then\n"
    u"                              check that PACKET reads back as FILE\n"
    u"  veltra-pack -d PACKET FILE  decompress the packet PACKET into FILE\n"
    u"  veltra-pack --name [--siteno-sample TEXT | --siteno N]\n"
    u"              [--target ROOT --folder NAME] PACKETNAME...\n"
    u"                              show what veltra-light does with packets\n"
    u"                              of these names\n"
    u"  veltra-pack --record FILE   show the run record FILE that "
    u"veltra-light\n"
    u"                              wrote (VELTRA_RUN_RECORD) in short\n"
    u"  veltra-pack --version       show the version, and zlib's\n"
    u"  veltra-pack --help          show this text\n"
    u"A packet holds the content's length in 32 bits: FILE must be smaller\n"
    u"than 4 GiB. FILE and PACKET must be two files. The check decodes the\n"
    u"packet into a new file beside it (PACKET.check, or PACKET.check1 and\n"
    u"so on when that name is taken) and removes it again.\n"
    u"--name takes packet names as they lie in the inbox or one of its\n"
    u"sub-folders, without a folder part, and shows for each:\n"
    u"  data:         the data pass's XML file, in RECEIVE/xml/\n"
    u"  category:     the file of the image, attachment and file-attachment\n"
    u"                passes, in RECEIVE/images/imgs/, attachments/attach/ or\n"
    u"                fileattachments/attach/\n"
    u"  transaction, record, file: the fields that direct delivery reads\n"
    u"  delivery:     the delivered file's path, with --target and --folder\n"
    u"                (veltra-light's target root and target folder name)\n"
    u"  to fail:      instead, why direct delivery refuses the packet\n"
    u"Windows stores a name that ends in dots or blanks without them\n"
    u"(notes004017. becomes notes004017).\n"
    u"--siteno-sample TEXT\n"
    u"                the site-number sample, as veltra-light's fourth\n"
    u"                argument takes it (only its length counts: 000 for\n"
    u"                site numbers of three digits); default 000\n"
    u"--siteno N      the same as a width, 1 to 999999999 (--siteno 3 for\n"
    u"                the sample 000); not together with --siteno-sample";

constexpr std::uint64_t kLargestContent = 0xFFFFFFFFu;

// Writes `text` and a line break; a failed write is the run's failure.
void Say(platform::StdStream stream, std::u16string_view text) {
  const platform::Result written =
      platform::WriteStd(stream, std::u16string(text) + u"\n");
  if (written.failed()) {
    throw Exception(std::u16string(stream == platform::StdStream::kOutput
                                       ? u"Cannot write to standard output: "
                                       : u"Cannot write to standard error: ") +
                    platform::ErrorText(written.error()));
  }
}

std::u16string Quoted(const std::u16string& path) {
  return u"\"" + platform::FullPath(path) + u"\"";
}

platform::File OpenForReading(const std::u16string& path) {
  platform::ErrorCode error;
  platform::File file = platform::File::Open(
      path, platform::Access::kRead, platform::Sharing::kRead,
      platform::Disposition::kOpenExisting, error);
  if (!file.is_open()) {
    throw Exception(u"Cannot open " + Quoted(path) + u": " +
                    platform::ErrorText(error));
  }
  return file;
}

std::uint64_t SizeOf(platform::File& file, const std::u16string& path) {
  std::uint64_t size = 0;
  const platform::Result sized = file.GetSize(size);
  if (sized.failed()) {
    throw Exception(u"Cannot read " + Quoted(path) + u": " +
                    platform::ErrorText(sized.error()));
  }
  return size;
}

// Fills `buffer` as far as the file goes; a read may return fewer bytes.
std::size_t ReadAvailable(platform::File& file, const std::u16string& path,
                          std::vector<char>& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    platform::ErrorCode error;
    const std::size_t got =
        file.Read(buffer.data() + done, buffer.size() - done, error);
    if (error) {
      throw Exception(u"Cannot read " + Quoted(path) + u": " +
                      platform::ErrorText(error));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool SameContent(const std::u16string& first, const std::u16string& second) {
  platform::File a = OpenForReading(first);
  platform::File b = OpenForReading(second);
  if (SizeOf(a, first) != SizeOf(b, second)) return false;
  std::vector<char> part_a(kBodyBufferSize);
  std::vector<char> part_b(kBodyBufferSize);
  for (;;) {
    const std::size_t got = ReadAvailable(a, first, part_a);
    if (ReadAvailable(b, second, part_b) != got) return false;
    if (got == 0) return true;
    if (!std::equal(part_a.begin(),
                    part_a.begin() + static_cast<std::ptrdiff_t>(got),
                    part_b.begin())) {
      return false;
    }
  }
}

// Packing or unpacking a file into itself would empty it before it is read.
void RefuseSameFile(const std::u16string& from, const std::u16string& to) {
  if (platform::SameFile(from, to)) {
    throw Exception(Quoted(from) + u" and " + Quoted(to) +
                    u" are the same file: nothing was written");
  }
}

// The decoded copy of the check: a file of its own beside the packet, made
// new under a name no entry holds, so that nothing there is replaced or
// written through; removed however the check ends.
class CheckCopy {
 public:
  explicit CheckCopy(const std::u16string& packet) {
    const platform::Result created =
        platform::CreateFreshFile(packet + u".check", path_);
    if (created.failed()) {
      throw Exception(u"Cannot create the check file " + Quoted(path_) + u": " +
                      platform::ErrorText(created.error()));
    }
  }
  // Unchecked: a check file that cannot be removed is left beside the
  // packet; the outcome of the check stands either way.
  ~CheckCopy() { static_cast<void>(platform::RemoveFile(path_)); }
  CheckCopy(const CheckCopy&) = delete;
  CheckCopy& operator=(const CheckCopy&) = delete;

  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

void Pack(const std::u16string& file, const std::u16string& packet) {
  if (!platform::FileExists(file)) {
    throw Exception(u"There is no file " + Quoted(file));
  }
  std::uint64_t size = 0;
  {
    platform::File content = OpenForReading(file);
    size = SizeOf(content, file);
  }
  if (size > kLargestContent) {
    throw Exception(Quoted(file) + u" holds " + Decimal(size) +
                    u" bytes: a packet cannot carry content of 4 GiB or more");
  }
  RefuseSameFile(file, packet);
  TCompress().CompressFile(file, packet);
  if (!platform::FileExists(packet)) {
    throw Exception(u"No packet could be written to " + Quoted(packet));
  }
  const CheckCopy copy(packet);
  try {
    TCompress().DecompressFile(packet, copy.path());
  } catch (const Exception& failure) {
    throw Exception(u"The packet " + Quoted(packet) + u" does not read back: " +
                    failure.Message());
  }
  if (!SameContent(file, copy.path())) {
    throw Exception(u"The packet " + Quoted(packet) +
                    u" does not read back as " + Quoted(file));
  }
  Say(platform::StdStream::kOutput, u"Packed " + Decimal(size) +
                                        u" bytes into " + Quoted(packet) +
                                        u" and read them back");
}

void Unpack(const std::u16string& packet, const std::u16string& file) {
  RefuseSameFile(packet, file);
  TCompress().DecompressFile(packet, file);
  Say(platform::StdStream::kOutput,
      u"Unpacked " + Quoted(packet) + u" into " + Quoted(file));
}

struct Inspection {
  int width = 3;
  // The target root and folder as veltra-light holds them in mode df; unset
  // without --target and --folder.
  std::optional<TRunSettings> delivery;
  std::vector<std::u16string> names;
};

// A site-number width: 1 to 9 digits, not 0.
std::optional<int> Width(const std::u16string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int width = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    width = width * 10 + (c - u'0');
  }
  if (width == 0) return std::nullopt;
  return width;
}

// The program's own reading of its arguments 4 to 6 (site-number sample,
// target root, target folder name), for a run in mode df.
TRunSettings ProgramSettings(const std::u16string& sample,
                             const std::u16string& root,
                             const std::u16string& folder) {
  return SettingsFromArguments(
      {u"", u"df", u"", u"", sample, root, folder},
      [] { return std::u16string(); }, platform::kPathSeparator);
}

// The arguments after "--name"; unset when they are not a valid call.
std::optional<Inspection> ParseInspection(
    const std::vector<std::u16string>& arguments) {
  Inspection inspection;
  std::optional<std::u16string> root, folder, sample;
  std::optional<int> width;
  // The options come first; the first other argument begins the names.
  std::size_t at = 2;
  for (; at < arguments.size(); at += 2) {
    const std::u16string& option = arguments[at];
    if (option != u"--siteno" && option != u"--siteno-sample" &&
        option != u"--target" && option != u"--folder") {
      break;
    }
    if (at + 1 == arguments.size()) return std::nullopt;
    const std::u16string& value = arguments[at + 1];
    if (option == u"--target") {
      root = value;
    } else if (option == u"--folder") {
      folder = value;
    } else if (option == u"--siteno-sample") {
      sample = value;
    } else {
      width = Width(value);
      if (!width) return std::nullopt;
    }
  }
  // Two ways of saying one thing: giving both is a mistake.
  if (sample && width) return std::nullopt;
  if (sample) {
    inspection.width = ProgramSettings(*sample, u"", u"").LenMaxSiteno;
  }
  if (width) inspection.width = *width;
  if (root || folder) {
    if (!root || !folder) return std::nullopt;
    // Blank values turn delivery off, and the root gets its separator.
    TRunSettings settings = ProgramSettings(u"", *root, *folder);
    if (!settings.ExecDirectFileAttachments) return std::nullopt;
    inspection.delivery = std::move(settings);
  }
  inspection.names.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                          arguments.end());
  if (inspection.names.empty()) return std::nullopt;
  return inspection;
}

std::u16string Describe(const std::u16string& pktname,
                        const Inspection& inspection) {
  const DeliveryFields fields =
      SplitFileInfo(FileInfoOf(pktname, inspection.width));
  std::u16string block =
      u"name:        " + pktname + u"\ndata:        " + XmlFileName(pktname) +
      u"\ncategory:    " + GetTargetFileName(pktname, inspection.width) +
      u"\ntransaction: " + fields.TransId + u"\nrecord:      " + fields.RecId +
      u"\nfile:        " + fields.TFileName;
  const std::u16string refusal = UndeliverableReason(fields, pktname);
  if (!refusal.empty()) {
    block += u"\nto fail:     " + refusal;
  } else if (inspection.delivery) {
    block += u"\ndelivery:    " +
             DeliveryFolder(fields, inspection.delivery->AX_OrgTargetFile,
                            inspection.delivery->AX_Target_foldername) +
             fields.TFileName;
  }
  return block;
}

void Inspect(const Inspection& inspection) {
  std::u16string report;
  for (const std::u16string& name : inspection.names) {
    if (!report.empty()) report += u"\n\n";
    report += Describe(name, inspection);
  }
  Say(platform::StdStream::kOutput, report);
}

// --- The run record, in short ----------------------------------------------

// What the record says under `key` of `object`, as text: a string (with its
// bytes in hex when the record gives them, for a name that is not UTF-8) or a
// number as written; empty when it is missing.
std::u16string Field(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr) return {};
  std::u16string text = ShownName(platform::DecodeUtf8(value->text));
  const JsonValue* hex = object.Find(std::string(key) + "_hex");
  if (hex != nullptr) text += u" (bytes " + Ascii(hex->text) + u")";
  return text;
}

const std::vector<JsonValue>& Items(const JsonValue& object,
                                    std::string_view key) {
  static const std::vector<JsonValue> kNone;
  const JsonValue* value = object.Find(key);
  return value == nullptr ? kNone : value->items;
}

std::u16string Count(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.Find(key);
  if (value == nullptr) return u"0";
  if (value->kind == JsonValue::Kind::kArray) {
    return Decimal(value->items.size());
  }
  return Ascii(value->text);
}

// One line: a label padded as --name pads its labels, then the text.
std::u16string Line(std::u16string_view label, const std::u16string& text) {
  std::u16string line = u"  " + std::u16string(label);
  line.resize(std::max<std::size_t>(line.size() + 1, 15), u' ');
  return line + text + u"\n";
}

std::u16string PassSummary(const JsonValue& pass) {
  std::u16string block =
      Field(pass, "pass") + u": " + Count(pass, "listed") + u" listed, " +
      Count(pass, "done") + u" done, " + Count(pass, "empty_content") +
      u" empty content, " + Count(pass, "failed") + u" failed, " +
      Count(pass, "in_use") + u" in use, " + Count(pass, "set_aside") +
      u" set aside; " + Count(pass, "bytes_read") + u" bytes read, " +
      Count(pass, "bytes_written") + u" written\n";
  const std::u16string refused = Field(pass, "refused");
  if (!refused.empty()) block += Line(u"refused:", refused);
  for (const JsonValue& failed : Items(pass, "failed")) {
    block += Line(u"failed:",
                  Field(failed, "name") + u": " + Field(failed, "message"));
  }
  for (const JsonValue& entry : Items(pass, "in_use")) {
    block += Line(u"in use:", Field(entry, "name"));
  }
  for (const JsonValue& entry : Items(pass, "empty_content")) {
    block += Line(u"empty:", Field(entry, "name"));
  }
  for (const JsonValue& entry : Items(pass, "set_aside")) {
    const JsonValue* kind = entry.Find("kind");
    const JsonValue* moved = entry.Find("moved");
    block +=
        Line(u"set aside:", Field(entry, "name") +
                                (kind != nullptr && kind->text == "zero_bytes"
                                     ? u" (0 bytes)"
                                     : u" (a link or not a file)") +
                                (moved != nullptr && !moved->boolean
                                     ? u": the move failed, it stays"
                                     : u""));
  }
  const JsonValue* sorted = pass.Find("sorted");
  if (sorted != nullptr &&
      std::any_of(
          sorted->members.begin(), sorted->members.end(),
          [](const auto& member) { return member.second.text != "0"; })) {
    block += Line(u"sorted:", Count(*sorted, "success") + u" success, " +
                                  Count(*sorted, "fail") + u" fail, " +
                                  Count(*sorted, "empty") + u" empty");
  }
  for (const JsonValue& move : Items(pass, "failed_moves")) {
    block += Line(u"not moved:", Field(move, "name") + u" into " +
                                     Field(move, "into") +
                                     u": the move failed, it stays");
  }
  return block;
}

std::u16string RecordSummary(const JsonValue& record) {
  std::u16string summary =
      u"veltra-light " + Field(record, "version") + u", mode " +
      Field(record, "mode") + u": " + Field(record, "start") + u" to " +
      Field(record, "end") + u" (" + Field(record, "duration_seconds") +
      u" s), exit status " + Field(record, "exit_status") + u"\n";
  const JsonValue* settings = record.Find("settings");
  if (settings != nullptr) {
    summary += Line(u"inbox:", Field(*settings, "inbox"));
    summary += Line(u"receive:", Field(*settings, "receive"));
    const std::u16string target = Field(*settings, "target_root");
    if (!target.empty()) {
      summary += Line(u"target:", target + u" (folder " +
                                      Field(*settings, "target_folder") + u")");
    }
  }
  const JsonValue* report = record.Find("report_line");
  if (report != nullptr && report->kind == JsonValue::Kind::kString) {
    summary += Line(u"report line:", Field(record, "report_line"));
  }
  for (const JsonValue& pass : Items(record, "passes")) {
    summary += PassSummary(pass);
  }
  return summary;
}

void ShowRecord(const std::u16string& path) {
  platform::File file = OpenForReading(path);
  std::vector<char> bytes(SizeOf(file, path));
  bytes.resize(ReadAvailable(file, path, bytes));
  const std::optional<JsonValue> record =
      ParseJson(std::string_view(bytes.data(), bytes.size()));
  const JsonValue* program = record ? record->Find("program") : nullptr;
  const JsonValue* format = record ? record->Find("format") : nullptr;
  if (program == nullptr || program->text != "veltra-light" ||
      format == nullptr || format->kind != JsonValue::Kind::kNumber) {
    throw Exception(Quoted(path) + u" is not a run record of veltra-light");
  }
  if (format->text != std::to_string(kRecordFormat)) {
    throw Exception(Quoted(path) + u" is a run record of format " +
                    Ascii(format->text) + u", which this veltra-pack (format " +
                    Decimal(kRecordFormat) + u") does not read");
  }
  // The summary ends in a line break of its own.
  std::u16string summary = RecordSummary(*record);
  summary.pop_back();
  Say(platform::StdStream::kOutput, summary);
}

std::u16string Version() {
  const std::string_view ours = VELTRA_VERSION;
  const std::string_view zlib = zlibVersion();
  return u"veltra-pack " + std::u16string(ours.begin(), ours.end()) +
         u" (Veltra light), zlib " + std::u16string(zlib.begin(), zlib.end());
}

// Wrong arguments: the usage on standard error, exit status 2.
int UsageError() {
  Say(platform::StdStream::kError, kUsage);
  return 2;
}

int Dispatch() {
  const platform::CommandLine line = platform::GetProcessCommandLine();
  const std::vector<std::u16string> arguments =
      line.split ? line.arguments : SplitCommandLine(line.text);
  if (arguments.size() >= 2 && arguments[1] == u"--name") {
    const std::optional<Inspection> inspection = ParseInspection(arguments);
    if (!inspection) return UsageError();
    Inspect(*inspection);
  } else if (arguments.size() == 3 && arguments[1] == u"--record") {
    ShowRecord(arguments[2]);
  } else if (arguments.size() == 2 && arguments[1] == u"--help") {
    Say(platform::StdStream::kOutput, kUsage);
  } else if (arguments.size() == 2 && arguments[1] == u"--version") {
    Say(platform::StdStream::kOutput, Version());
  } else if (arguments.size() == 4 && arguments[1] == u"-d") {
    Unpack(arguments[2], arguments[3]);
  } else if (arguments.size() == 3 && arguments[1] != u"-d") {
    Pack(arguments[1], arguments[2]);
  } else {
    return UsageError();
  }
  return 0;
}

// Exit status 1 after any failure, with one line on standard error (when
// that too is gone, the status alone tells).
int Fail(std::u16string_view message) {
  // Unchecked: when standard error is gone too, the status alone tells.
  static_cast<void>(
      platform::WriteStd(platform::StdStream::kError,
                         u"veltra-pack: " + std::u16string(message) + u"\n"));
  return 1;
}

int RunPack() {
  try {
    return Dispatch();
  } catch (const Exception& failure) {
    return Fail(failure.Message());
  } catch (const std::bad_alloc&) {
    return Fail(u"Out of memory");
  } catch (const std::exception& failure) {
    const std::string_view what = failure.what();
    return Fail(std::u16string(what.begin(), what.end()));
  } catch (...) {
    return Fail(u"Unexpected failure");
  }
}

}  // namespace
}  // namespace veltra

int main(int argc, char** argv) {
  veltra::platform::StartProcess(argc, argv);
  return veltra::RunPack();
}
