// What fbcrypt-check verifies in a database crypt plug-in module: the
// engine's expectations of registration, reference counts, statuses and the
// transform, each check run against a fresh load of the module; and, with
// --engine, the steps in a real engine (engine/Engine.h). The checks are a
// table (Checks.cpp): a name, whether it runs by default, one line of what
// it checks, and the checks whose FAIL makes it meaningless (it is then
// SKIPped "after X FAIL").
#pragma once

#include <string>
#include <vector>

#include "core/Options.h"
#include "core/Verdicts.h"
#include "isolation/Isolated.h"

namespace check
{

// A check or an engine step, as --list-checks shows it.
struct CheckInfo
{
	const char* name;
	const char* runs;  // "default", or the option that turns it on
	const char* what;
};
std::vector<CheckInfo> listChecks();
// Whether `name` names a check (for --only and --skip).
bool isCheck(const std::string& name);
// A name --only or --skip gives, with '*' for any run of characters.
bool matches(const std::string& pattern, const std::string& name);
// Whether --only and --skip leave the check or engine step `name` in.
bool chosen(const Options& o, const std::string& name);

Discovery discover(const Options& options);
// Why the key holder of --key-holder cannot be used (not a module, no key
// holder registered under its name), or "" when it can.
std::string keyHolderProblem(const Options& options);
// Every check without an engine, each in a process of its own; then, with
// --engine, the steps in a real one.
PluginReport checkPlugin(const Options& options, const Factory& factory);

// Runs a job of a child process (isolation/Isolated.h) in this process.
void runJob(const Options& options, const ReportLine& job, const Reporter& out);

}  // namespace check
