// The passes run in-process over an inbox in a temporary folder, each with a
// context of its own.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/failure.h"
#include "base/folders.h"
#include "codec/compress.h"
#include "passes/pass_frame.h"
#include "passes/passes.h"
#include "platform/platform.h"
#include "test_support.h"

namespace veltra {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::WriteBytes;

class PassTest : public ::testing::Test {
 protected:
  PassTest() {
    settings_.filepath = tmp_ / TreePath(u"in\\");
    settings_.recvpath = tmp_ / TreePath(u"recv\\");
    settings_.emptypath = settings_.recvpath + TreePath(u"empty\\");
    settings_.LenMaxSiteno = 3;
    for (const char16_t* folder :
         {u"in\\images", u"recv\\xml", u"recv\\empty", u"recv\\images\\imgs"}) {
      EXPECT_TRUE(ForceDirectories(tmp_ / TreePath(folder)));
    }
    platform::ErrorCode missing;
    inbox_ = platform::Folder::OpenAsGiven(settings_.filepath, missing);
    empty_ = platform::Folder::OpenAsGiven(settings_.emptypath, missing);
  }

  // A packet of `content` at `path`, written by the codec itself.
  void Packet(const std::u16string& path, const std::string& content) {
    WriteBytes(tmp_ / u"content", content);
    TCompress().CompressFile(tmp_ / u"content", path);
  }

  testing::TempDir tmp_;
  TRunSettings settings_;
  PacketList pkts_{u"left over from another pass.pkt"};
  // Held as the run holds them, once the folders exist.
  platform::Folder inbox_;
  platform::Folder empty_;
  PassRecord record_{u"pass"};
  const PassContext context_{settings_, pkts_, inbox_, empty_, record_};
};

TEST_F(PassTest, DataPassDecompressesAndSetsAsideEmptyContent) {
  Packet(settings_.filepath + u"A1.pkt", "<a/>");
  Packet(settings_.filepath + u"E1.pkt", "");
  const std::u16string xml = settings_.recvpath + TreePath(u"xml\\");

  const std::string out =
      testing::CapturedOutput([&] { DecompressDataPkts(context_); });

  EXPECT_EQ(ReadBytes(xml + u"A1.xml"), "<a/>");
  EXPECT_TRUE(Exists(settings_.recvpath + u"A1.pkt"));
  EXPECT_TRUE(Exists(settings_.filepath + u"A1.pkt"));
  EXPECT_TRUE(Exists(settings_.emptypath + u"E1.pkt"));
  EXPECT_FALSE(Exists(settings_.filepath + u"E1.pkt"));
  EXPECT_NE(out.find("Zero size file. (Moving it to Empty folder) E1.pkt\n"),
            std::string::npos);
  EXPECT_EQ(out.rfind("Data packets decompressed.\n"),
            out.size() - std::string("Data packets decompressed.\n").size());
  // The pass listed into the list it was lent, replacing what was there.
  EXPECT_EQ(pkts_.size(), 2u);
}

TEST_F(PassTest, CategoryPassFailureIsOneErrorLineAndThePassGoesOn) {
  const std::u16string images = settings_.filepath + TreePath(u"images\\");
  WriteBytes(images + u"bad$-$jpg004017.pkt",
             std::string("\x05\0\0\0not zlib", 12));
  Packet(images + u"good$-$jpg004017.pkt", "JPEG");

  const std::string out =
      testing::CapturedOutput([&] { DecompressImagePkts(context_); });

  EXPECT_EQ(ReadBytes(settings_.recvpath + TreePath(u"images\\imgs\\") +
                      u"good004017.jpg"),
            "JPEG");
  EXPECT_NE(out.find("Decompressing bad$-$jpg004017.pkt\n"
                     "Error while decompressing image : data error\n"
                     "Decompressing good$-$jpg004017.pkt\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(Exists(images + u"bad$-$jpg004017.pkt"));
}

// Memory that runs out inside one packet's step is that packet's failure,
// like any other: its error line, and the pass goes on with the next packet.
TEST_F(PassTest, OutOfMemoryInAPacketStepIsThatPacketsFailure) {
  WriteBytes(settings_.filepath + u"a.pkt", "a");
  WriteBytes(settings_.filepath + u"b.pkt", "b");
  std::vector<std::u16string> failed;
  PassSteps steps;
  steps.packet = [](const platform::Entry& packet, const DecodedContent*) {
    if (packet.name() == u"a.pkt") throw std::bad_alloc();
    ShowMsg(u"done " + packet.name());
  };
  steps.after_failure = [&failed](const platform::Entry& packet,
                                  const Exception& failure) {
    failed.push_back(packet.name() + u": " + failure.Message());
  };

  const std::string out = testing::CapturedOutput([&] {
    RunPass(context_, {u"first", u"Error : ", u"last"}, u"", steps);
  });

  EXPECT_NE(out.find("Error : Out of memory\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done b.pkt\n"), std::string::npos) << out;
  EXPECT_EQ(failed, std::vector<std::u16string>{u"a.pkt: Out of memory"});
}

}  // namespace
}  // namespace veltra
