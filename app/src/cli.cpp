/*
 * Picks from the command line whether to run or only print a text, and supplies the help and
 * version texts.
 */
#include "cli.hpp"

namespace corvenal {

CliRequest cli_request(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--pair") {
      // With "--pair --help" the second word is skipped and the result is Run; "--pair node1
      // --help" gives Help. A trailing "--pair" just ends the loop.
      ++i;
    } else if (args[i] == "--help") {
      return CliRequest::Help;
    } else if (args[i] == "--version") {
      return CliRequest::Version;
    }
  }
  return CliRequest::Run;
}

std::string usage_text() {
  return "Usage: corvenal [--autostart] [--pair NODE]\n"
         "\n"
         "Shows the health of the home lab in the notification area and in the dashboard.\n"
         "A second launch hands its arguments to the running instance.\n"
         "\n"
         "  --autostart   started at log-on: the dashboard opens only on the first run\n"
         "  --pair NODE   open the pairing page for NODE\n"
         "  --help        print this text and exit\n"
         "  --version     print the version and exit\n";
}

std::string version_text() { return std::string("Corvenal ") + CORVENAL_VERSION + "\n"; }

}  // namespace corvenal
