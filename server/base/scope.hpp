#pragma once

#include <utility>

namespace orinthd {

// Runs f when the scope ends, on every path out of it.
template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() { f_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
};

}  // namespace orinthd
