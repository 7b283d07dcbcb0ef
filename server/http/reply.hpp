#pragma once

#include <string>
#include <string_view>

#include "server/http/http.hpp"
#include "server/base/json_writer.hpp"

namespace orinthd {

// Sends status with body as the compact JSON reply (plus one newline), with
// Content-Type "application/json" and Cache-Control "no-store".
void writeJSON(statusWriter& w, int status, std::string_view json);
inline void writeJSON(statusWriter& w, int status, const JSONWriter& j) {
  writeJSON(w, status, j.str());
}

// Sends the error envelope {"error": code, "message": msg}.
void fail(statusWriter& w, int status, std::string_view code, std::string_view msg);

// A reply without a body (204): only the status.
void writeEmpty(statusWriter& w, int status);

}  // namespace orinthd
