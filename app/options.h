#pragma once
// The command line. Options take one or two leading dashes; a value follows "=" or comes in
// the next argument; a switch stands alone or takes "=true"/"=false" (and 1, 0, t, f, T, F,
// TRUE, FALSE, True, False); integers accept base prefixes (0x, 0o, 0b, a leading 0 for
// octal) and "_" between digits. Parsing stops at the first argument that is not an option
// (a lone "-" is one) and after "--"; the rest is ignored.

#include <string>
#include <vector>

#include "app/settings.h"

struct Options {
  bool cli = false;
  std::string account;
  std::string password;
  bool noGlobal = false;
  bool autoConnect = false;  // the option "auto"
  std::string city;
  long long switchMin = 0;
  long long runSeconds = 0;
  std::string ctl;  // a command to the running client

  bool operator==(const Options&) const = default;
};

struct ParseOutcome {
  enum Kind { Parsed, Help, Malformed };
  Kind kind = Parsed;
  // The values read before parsing stopped (also for Help and Malformed: an out-of-range
  // integer leaves the nearest representable value behind, as the parser always did).
  Options options;
  std::vector<std::string> rest;  // the arguments after the last option
  std::string error;              // Malformed: one line, e.g. "flag needs an argument: -account"
};

// Parses the arguments after the program path. Never prints anything.
ParseOutcome parseOptions(const std::vector<std::string>& args);

// The option listing: "Usage of <program>:" and, in name order, each option with its type
// and help text, as printed for -h and after a malformed command line.
std::string optionUsage(const std::string& program);

// The record handed to the chosen mode: non-empty account, password and city replace
// Account, Password and CityCode (CityName stays); switch-min replaces AutoSwitchMin only when
// greater than 0.
Settings overlayOptions(Settings settings, const Options& options);
