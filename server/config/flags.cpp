/*
 * Turns the argument list into options, or into text with an exit code. A single pass from left to
 * right stores options in the result, and a repeated flag overwrites its earlier value. A usage
 * error returns at once with a new result, so options already read are dropped. The argc/argv
 * overload copies the strings and hands them to the span overload.
 */
#include "server/config/flags.hpp"

#include <string_view>
#include <vector>

#include "resk/error.hpp"
#include "server/base/format.hpp"

namespace orinthd {
namespace {

// Leaves out untouched when it returns false. Mixed spellings such as "tRUE" are refused.
bool parseBoolValue(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

ParsedFlags usageError(std::string line) {
  ParsedFlags r;
  r.exit = true;
  r.code = 2;
  r.output = std::move(line) + "\n" + flagUsage();
  return r;
}

}  // namespace

std::string flagUsage() {
  return "Usage of orinthd:\n"
         "  -addr address\n"
         "    \tlisten address (overrides the config and ORINTHD_ADDR)\n"
         "  -config path\n"
         "    \tpath of the JSON config file\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

ParsedFlags parseFlags(std::span<const std::string> args) {
  ParsedFlags r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(arg));
    }
    bool hasValue = false;
    std::string_view value;
    // The first "=" splits, so "-config=a=b" gives the value "a=b". "-addr=" counts as having an
    // empty value and does not take the next argument.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "version") {
      if (hasValue && !parseBoolValue(value, r.flags.version)) {
        return usageError("invalid boolean value " + quote(value) + " for -version");
      }
      if (!hasValue) r.flags.version = true;
      continue;
    }
    std::string* target = nullptr;
    if (name == "config") {
      target = &r.flags.config;
    } else if (name == "addr") {
      target = &r.flags.addr;
    } else if (name == "h" || name == "help") {
      r.exit = true;
      r.code = 0;
      r.output = flagUsage();
      return r;
    } else {
      return usageError("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + std::string(name));
      // The next argument is taken even if it looks like a flag: "-config -version" sets config to
      // "-version". Advancing i keeps it from being parsed again.
      value = args[++i];
    }
    target->assign(value);
  }
  return r;
}

ParsedFlags parseFlags(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseFlags(args);
}

}  // namespace orinthd
