#pragma once

#include <string_view>

namespace orinthd {

// The version string and the 12-character commit identifier, fixed when the
// build is configured (in a generated source, so a new commit recompiles
// one file).
extern const std::string_view kVersion;
extern const std::string_view kCommit;

}  // namespace orinthd
