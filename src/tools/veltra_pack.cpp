// veltra-pack: makes packets and unpacks them, for the people who produce
// packets and for operators, and shows what veltra-light does with a packet
// name. Unlike TCompress::CompressFile, which keeps its failures to itself,
// every failure here ends with a message and exit status 1, a failed write
// of its own output included; wrong arguments end with the usage and 2.
// This file reads the command line and gives the exit status; the work is
// in packing.h, name_report.h and record_summary.h.
#include <zlib.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "name_report.h"
#include "packing.h"
#include "platform/platform.h"
#include "record_summary.h"
#include "run/settings.h"
#include "tool_io.h"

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
