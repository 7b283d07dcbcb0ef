// The documents served as they are: the API document, and the playground
// page with its client module (routed only when the playground is on).
#include "server/api/assets.hpp"
#include "server/api/server.hpp"

namespace orinthd {
namespace {

void writeFile(statusWriter& w, std::string_view contentType, std::string_view body) {
  w.Set("Content-Type", contentType);
  w.Set("Cache-Control", "no-cache");
  w.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void Server::handleOpenAPI(statusWriter& w, Request&) {
  writeFile(w, "application/json", kOpenAPIDocument);
}

void Server::handlePlayground(statusWriter& w, Request&) {
  // The page runs only its own scripts and talks only to this service.
  w.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; frame-ancestors 'none'");
  writeFile(w, "text/html; charset=utf-8", kPlaygroundPage);
}

void Server::handleClientModule(statusWriter& w, Request&) {
  writeFile(w, "text/javascript; charset=utf-8", kClientModule);
}

}  // namespace orinthd
