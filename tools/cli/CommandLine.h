// fbcrypt-check's command line: the options into Options, and the answers
// that need no module (--help, --version, --list-checks, --new-plugin).
// A usage error is one line and "try --help", exit status 2.
#pragma once

#include <stdexcept>

#include "core/Options.h"

namespace check
{

// A usage error: main prints it as one line, with "try --help", and exits 2.
struct UsageError : std::runtime_error
{
	using std::runtime_error::runtime_error;
};

// Parses argv; prints and exits for --help, --version, --list-checks and
// --new-plugin; throws UsageError.
Options parseCommandLine(int argc, char** argv);

[[noreturn]] void usageError(const std::string& why);

}  // namespace check
