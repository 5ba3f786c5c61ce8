// "--help" and "--version": answered on the spot, before the program
// registers its single instance, so they neither start nor reach a running
// instance.
#pragma once

#include <string>
#include <vector>

namespace corvenal {

enum class CliRequest { Run, Help, Version };

// The first "--help" or "--version" among the arguments (the program's path
// first); the word after "--pair" is a node name and never counts.
CliRequest cli_request(const std::vector<std::string>& args);

std::string usage_text();    // "Usage: corvenal [--autostart] [--pair NODE]\n…"
std::string version_text();  // "Corvenal 0.4.4\n"

}  // namespace corvenal
