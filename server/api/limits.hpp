#pragma once

#include <cstdint>

#include "server/config/config.hpp"

namespace orinthd {

// Request body caps by route: the frame reads at most this much of a body,
// and the route's handler decodes under the same cap.
// Routes that take no body, unknown paths and other methods: a few bytes
// that some clients send are read and ignored; a longer body is left
// unread and the connection closed after the reply.
inline std::int64_t defaultBodyCap(const Config&) { return 4096; }
inline std::int64_t schemaBodyCap(const Config&) { return 1 << 20; }
inline std::int64_t readKeyBodyCap(const Config&) { return 4096; }
inline std::int64_t itemsBodyCap(const Config& c) { return c.MaxAdminBodyBytes; }
inline std::int64_t explainBodyCap(const Config& c) { return c.MaxExplainBodyBytes; }

// The most values per attribute that the attributes route lists.
inline constexpr std::int64_t kMaxAttributeValues = 100;

}  // namespace orinthd
