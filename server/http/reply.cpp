/*
 * Turns a status and JSON text into a reply in the order headers, status, body; errors take the
 * same path, while an empty reply sets no headers.
 */
#include "server/http/reply.hpp"

namespace orinthd {

void writeJSON(statusWriter& w, int status, std::string_view json) {
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void fail(statusWriter& w, int status, std::string_view code, std::string_view msg) {
  JSONWriter j;
  j.BeginObject().Key("error").String(code).Key("message").String(msg).EndObject();
  writeJSON(w, status, j);
}

void writeEmpty(statusWriter& w, int status) { w.WriteHeader(status); }

}  // namespace orinthd
