// The packet codec (unit uCompress): TCompress reads and writes packets
// between files and memory streams. The format and the zlib loops are in
// packet_stream.h.
//
// The reader produces exactly `size` bytes of content; a stored 0 stands for
// the whole content (decoded once to learn its length, then again to copy it).
// After the last byte it decodes the stream on to its end, so that its
// checksum is always tested; content longer than `size` by whole multiples
// of 2^32 (a length the prefix could not hold) is produced whole. Bytes after
// the end of the zlib stream are never content.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/decoded_content.h"
#include "codec/memory_stream.h"
#include "platform/platform.h"

namespace veltra {

// The size of a decoded file, taken from its own descriptor just before it
// was closed; without `bytes`, `error` says why it could not be had.
struct DecodedSize {
  std::optional<std::uint64_t> bytes;
  platform::ErrorCode error;
};

// Writes and reads packets. Stateless: one object may serve any number of
// calls.
class TCompress {
 public:
  // Writes the packet of file `inFile` to `OutFile`. Does nothing when
  // `inFile` does not exist. Every failure of the work is swallowed (the
  // packet is left as far as it got: its zlib stream finished, or after a
  // failed write cut where the write failed); only a failed write while
  // finishing the stream, or a failed close of `OutFile`, is raised, as
  // EWriteError "Stream write error", once both files are closed.
  void CompressFile(const std::u16string& inFile,
                    const std::u16string& OutFile);

  // Writes the content of packet `inFile` to `OutFile`. Every failure is
  // raised as a plain Exception carrying the failure's message, after the
  // zlib state, `OutFile` and the packet have been released in that order; a
  // failed close of `OutFile` is a "Stream write error". A packet that
  // another process has open, at the open or while it is read (Linux: it
  // asked for the leased packet), is raised as "Cannot open file ..." of
  // kind FailureKind::kInUse, and the packet is let go at once. Returns the
  // size of `OutFile` as written, so that the caller need not open it again.
  //
  // `ahead`, when given, is the packet's content decoded before its turn.
  // It is written instead of decoding again only when the held packet is
  // still the file it was read from, in the same state, and holds the very
  // bytes it was decoded from (read and compared first); the steps, their
  // order and every outcome stay those of the decode. `opened`,
  // when open, is `inFile` as the copy before opened it (CopyFileReplace): it
  // is held at the decode step instead of opening the packet again.
  DecodedSize DecompressFile(const platform::Entry& inFile,
                             const std::u16string& OutFile,
                             const DecodedContent* ahead = nullptr,
                             platform::File opened = platform::File());

  // The packet of all of `inFile` (read from its first byte; left at its
  // end), positioned at its end. Failures are raised in their own kinds.
  std::unique_ptr<MemoryStream> CompressStream(MemoryStream& inFile);

  // The content of the packet at `inFile`'s position, positioned at its end,
  // encoded UTF-8 when `utfdecode` is true and ANSI otherwise. `inFile` is
  // left after the zlib stream when its end was met, otherwise after the last
  // read made. Failures are raised in their own kinds.
  std::unique_ptr<TextStream> DecompressStream(TextStream& inFile,
                                               bool utfdecode);
};

}  // namespace veltra
