// "--help" and "--version", and options the program does not know:
// answered on the spot, before the program registers its single instance,
// so they neither start nor reach a running instance.
#pragma once

#include <string>
#include <vector>

namespace corvenal {

enum class CliRequest { Run, Help, Version, Unknown };

// The first of "--help" (or "-h"), "--version" or an unknown option (any
// other argument that begins with "-") among the arguments, the program's
// path first; the word after "--pair" is a node name and never counts. For
// Unknown, `option` receives the argument.
CliRequest cli_request(const std::vector<std::string>& args, std::string* option = nullptr);

std::string usage_text();    // "Usage: corvenal [--autostart] [--pair NODE]\n…"
std::string version_text();  // "Corvenal 0.4.4\n"

}  // namespace corvenal
