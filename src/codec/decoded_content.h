// A packet's content decoded before its turn, as TCompress::DecompressFile
// takes it: the content, and the identity and the bytes of the file it was
// decoded from, by which the decode tells whether it may write the content
// instead of decoding the packet again. Who decoded it, and where its memory
// comes from, are the provider's.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace veltra {

class DecodedContent {
 public:
  // The file the content was decoded from, in the state it was read in.
  virtual const platform::FileIdentity& identity() const = 0;
  // That file's bytes as they were read: all packet_size() of them.
  virtual const unsigned char* packet() const = 0;
  // The content: size() bytes.
  virtual const unsigned char* data() const = 0;
  virtual std::size_t size() const = 0;

  std::size_t packet_size() const {
    return static_cast<std::size_t>(identity().size);
  }

 protected:
  // Not owned through this interface.
  DecodedContent() = default;
  ~DecodedContent() = default;
  DecodedContent(const DecodedContent&) = default;
  DecodedContent& operator=(const DecodedContent&) = default;
};

}  // namespace veltra
