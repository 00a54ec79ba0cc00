#include "platform/instance.h"

#include "platform/process.h"

std::string joinArgs(const std::vector<std::string>& args) {
  // The elevated copy parses its command line with the Windows rules, the same ones a child of
  // the runner uses, so both share the quoting.
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += quoteWindowsArgument(args[i]);
  }
  return text;
}
