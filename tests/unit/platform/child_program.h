#pragma once
// Where the tests find the argv_echo child program, and how to read its echo.

#include <string>
#include <vector>

#ifndef NORVANE_ARGV_ECHO
#error "NORVANE_ARGV_ECHO must name the argv_echo program"
#endif

// The program's path as this platform's process functions take it. The build gives a host path;
// Wine maps the host's root folder to drive Z:.
inline std::string childProgram() {
  std::string path = NORVANE_ARGV_ECHO;
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
#endif
  return path;
}

// Parses "argc N" + "arg <hex>" lines back into the argument list; a malformed echo gives a
// list holding one "<bad echo>" entry so the comparison fails visibly.
inline std::vector<std::string> decodeEcho(const std::string& output) {
  std::vector<std::string> args;
  size_t expected = 0;
  size_t pos = 0;
  auto bad = std::vector<std::string>{"<bad echo: " + output + ">"};
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) return bad;
    std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("argc ", 0) == 0) {
      expected = std::stoul(line.substr(5));
    } else if (line.rfind("arg ", 0) == 0) {
      std::string hex = line.substr(4), bytes;
      if (hex.size() % 2 != 0) return bad;
      for (size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      args.push_back(bytes);
    } else {
      return bad;
    }
  }
  if (args.size() != expected) return bad;
  return args;
}
