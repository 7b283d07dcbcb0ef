#pragma once

#include <span>
#include <string>

namespace orinthd {

// The process's command-line options.
struct Flags {
  std::string config;    // -config: path of the JSON config file ("" reads none)
  std::string addr;      // -addr: listen address overriding the configuration
  bool version = false;  // -version: print the version and exit
};

// The outcome of parsing the command line. When exit is set, the caller
// writes output to standard error and exits with code; otherwise flags holds
// the options and output is empty.
struct ParsedFlags {
  Flags flags;
  bool exit = false;
  int code = 0;
  std::string output;
};

// Parses the arguments that follow the program name. A flag has one or two
// leading dashes and takes its value after "=" or as the next argument;
// -version takes no separate value (name alone, or "=true"/"=false").
// Parsing stops at the first argument that is not a flag ("-" included) and
// after a lone "--"; the rest is ignored. An undefined flag or a malformed
// value gives an error line and the usage text with code 2; -h, -help (or
// --h, --help) give the usage text with code 0.
ParsedFlags parseFlags(std::span<const std::string> args);
ParsedFlags parseFlags(int argc, const char* const* argv);

// The usage text: the three flags with their help texts.
std::string flagUsage();

}  // namespace orinthd
