#include "server/http/http.hpp"

namespace orinthd {

bool headerNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEqual(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEqual(k, name)) return true;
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
  std::erase_if(headers, [&](const auto& h) { return headerNameEqual(h.first, name); });
}

std::string_view statusWriter::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameEqual(k, name)) return v;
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
