/*
 * Classifies the command line from left to right, stopping at the first argument that settles the
 * answer, and builds the matching texts. Nothing is printed here; the caller receives complete
 * strings ending in a newline.
 */
#include "shell/cli.hpp"

namespace corvenal {

CliRequest cli_request(const std::vector<std::string>& args, std::string* option) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--pair") {
      // A node name never begins with "-": "--pair --help" is a slip.
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] == '-') {
        if (option) *option = args[i + 1];
        return CliRequest::PairWithoutNode;
      }
      // Steps over the node so that it is not examined as an argument itself: "--pair nas --help"
      // skips nas and yields Help. A "--pair" at the very end just finishes the loop with Run.
      ++i;
    } else if (a == "--help" || a == "-h") {
      return CliRequest::Help;
    } else if (a == "--version") {
      return CliRequest::Version;
    } else if (a != "--autostart" && !a.empty() && a[0] == '-') {
      // A lone "-" also lands here, while empty arguments and plain words are passed over.
      if (option) *option = a;
      return CliRequest::Unknown;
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
         "  -h, --help    print this text and exit\n"
         "  --version     print the version and exit\n";
}

std::string usage_error_text(CliRequest asked, const std::string& option) {
  const std::string what = asked == CliRequest::PairWithoutNode
                               ? "--pair needs a node name, not " + option
                               : "unknown option " + option;
  return "corvenal: " + what + "\n" + usage_text();
}

std::string version_text() { return std::string("Corvenal ") + CORVENAL_VERSION + "\n"; }

}  // namespace corvenal
