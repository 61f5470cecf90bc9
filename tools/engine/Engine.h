// The engine mode: a crypt plug-in driven by a real Firebird (--engine),
// step by step, each step a process of its own (CheckEngine.cpp; on
// Windows, CheckEngineUnavailable.cpp reports the steps as SKIP).
#pragma once

#include <string>
#include <vector>

#include "core/Options.h"
#include "core/Verdicts.h"
#include "isolation/Isolated.h"

namespace check
{

struct EngineStep
{
	const char* name;
	const char* what;
};
// In the order they run.
const std::vector<EngineStep>& engineSteps();
// The installed Firebird to use: `given`, else the first the install would
// find; empty, with the reason in `why`, when there is none.
std::string findEngineRoot(const std::string& given, std::string& why);
// Whether this build runs --engine at all (Linux), or reports its steps as SKIP.
bool engineModeBuilt();
// The steps in a real engine; the engine's version goes to `report`.
std::vector<Result> checkInEngine(const Options& options, const Factory& factory, PluginReport& report);
// The engine steps, in the child.
void engineJob(const Options& options, const std::string& dir, const std::string& plugin, const Reporter& out);

}  // namespace check
