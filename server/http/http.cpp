#include "server/http/http.hpp"

namespace orinthd {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return true;
  }
  return false;
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void statusWriter::Set(std::string_view name, std::string_view value) {
  Del(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void statusWriter::Add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void statusWriter::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return asciiIEqual(h.first, name); });
}

std::string_view statusWriter::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiIEqual(k, name)) return v;
  }
  return {};
}

void statusWriter::WriteHeader(int code) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = code;
}

void statusWriter::Write(std::string_view data) {
  if (!wroteHeader) WriteHeader(200);
  body.append(data);
}

}  // namespace orinthd
