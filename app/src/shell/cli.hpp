// "--help" and "--version", and options the program does not know:
// answered on the spot, before the program registers its single instance,
// so they neither start nor reach a running instance.
#pragma once

#include <string>
#include <vector>

namespace corvenal {

enum class CliRequest { Run, Help, Version, Unknown, PairWithoutNode };

// The first of "--help" (or "-h"), "--version", an unknown option (any
// other argument that begins with "-") or a "--pair" followed by such an
// argument (PairWithoutNode) among the arguments, the program's path first;
// the word after "--pair" is a node name otherwise. For Unknown and
// PairWithoutNode, `option` receives the argument.
CliRequest cli_request(const std::vector<std::string>& args, std::string* option = nullptr);

// Standard error's text for Unknown ("corvenal: unknown option X") and
// PairWithoutNode ("corvenal: --pair needs a node name, not X"), then the usage.
std::string usage_error_text(CliRequest asked, const std::string& option);

std::string usage_text();    // "Usage: corvenal [--autostart] [--pair NODE]\n…"
std::string version_text();  // "Corvenal 0.4.4\n"

}  // namespace corvenal
