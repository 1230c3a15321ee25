// The name report (veltra-pack --name): what veltra-light does with
// packets of the names given, by the program's own rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "passes/pass_context.h"

namespace veltra {

struct Inspection {
  int width = 3;
  // The target root and folder as veltra-light holds them in mode df; unset
  // without --target and --folder.
  std::optional<TRunSettings> delivery;
  std::vector<std::u16string> names;
};

// The arguments after "--name"; unset when they are not a valid call.
[[nodiscard]] std::optional<Inspection> ParseInspection(
    const std::vector<std::u16string>& arguments);

// Shows each name's block on standard output.
void Inspect(const Inspection& inspection);

}  // namespace veltra
