#pragma once

#include <string_view>

namespace orinthd {

// Files under web/, built into the binary (cmake/embed.cmake).
extern const std::string_view kOpenAPIDocument;  // web/openapi.json
extern const std::string_view kPlaygroundPage;   // web/playground.html
extern const std::string_view kClientModule;     // web/orinthd.js

}  // namespace orinthd
