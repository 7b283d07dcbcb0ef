#pragma once

#include <string>
#include <string_view>

namespace orinthd {

// The header in which explain requests present a catalog's read key.
inline constexpr std::string_view kReadKeyHeader = "X-Orinth-Key";

// The SHA-256 digest of key's bytes: 32 raw bytes.
std::string hashReadKey(std::string_view key);

}  // namespace orinthd
