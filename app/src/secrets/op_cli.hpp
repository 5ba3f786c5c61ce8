// Running the 1Password command-line tool: a child process started from an
// argument vector (never a shell), with no terminal and captured output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/result.hpp"

namespace corvenal {

struct ProcessOutput {
  int exit_code = 0;  // 128 + signal number when killed by a signal
  std::string out;    // raw bytes of standard output
  std::string err;    // raw bytes of standard error
};

// Starts argv[0] (searched in PATH when it has no slash) with stdin from
// /dev/null, in a new session, and waits for it without a time limit.
// Standard output and error are read together so neither pipe can fill up.
// Failure: the operating system's description of why it could not start.
Result<ProcessOutput> run_captured(const std::vector<std::string>& argv);

// UTF-8 decoding where every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space at both ends of a valid UTF-8 text.
std::string trim_white_space(std::string_view text);

// The arguments of one lookup: "read", the reference, and "--account" with
// the account only when it is not empty.
std::vector<std::string> op_read_arguments(const std::string& program, const std::string& reference,
                                           const std::string& account);

// Runs `op read`; the value (decoded, trimmed) or the failure text.
Result<std::string> op_read(const std::string& program, const std::string& reference,
                            const std::string& account);

}  // namespace corvenal
