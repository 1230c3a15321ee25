#include "passes/pass_record.h"

#include "base/failure.h"

namespace veltra {

void PassRecord::Listed(const std::u16string& name, std::uint64_t size) {
  ++listed;
  listed_sizes_[name] = size;
}

void PassRecord::SetAside(const std::u16string& name, bool regular,
                          bool moved) {
  set_aside.push_back({name, regular, moved});
}

void PassRecord::Refused(const std::u16string& message) { refused = message; }

void PassRecord::Done(const std::u16string& name,
                      std::uint64_t bytes_written_now) {
  ++done;
  Read(name);
  bytes_written += bytes_written_now;
}

void PassRecord::EmptyContent(const std::u16string& name) {
  empty_content.push_back(name);
  Read(name);
}

void PassRecord::Failed(const std::u16string& name, const Exception& failure) {
  if (failure.Kind() == FailureKind::kInUse) {
    in_use.push_back(name);
  } else {
    failed.push_back({name, failure.Message()});
  }
}

void PassRecord::Undelivered(const std::u16string& name) {
  failed.push_back({name, {}});
}

void PassRecord::Moved(SortFolder into, const std::u16string& name,
                       bool moved) {
  if (moved) {
    ++sorted[static_cast<std::size_t>(into)];
  } else {
    failed_moves.push_back({name, into});
  }
}

void PassRecord::Read(const std::u16string& name) {
  const auto found = listed_sizes_.find(name);
  if (found != listed_sizes_.end()) bytes_read += found->second;
}

}  // namespace veltra
