// The report of a run, as text, JSON or JUnit XML.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/Options.h"
#include "core/Verdicts.h"

namespace check
{

// Counts of each outcome, in the enum's order.
using Counts = std::array<int, 4>;
Counts count(const std::vector<PluginReport>& reports);

void printText(const Options& o, const Discovery& d, const std::vector<PluginReport>& reports);
// The JSON report, "format": 1: the same shape when the run could not start
// (exit 2), with "error" saying why (null otherwise) and no plug-ins.
void printJson(const Options& o, const Discovery& d, const std::vector<PluginReport>& reports,
			   const std::string& error = "");
// One testsuite per plug-in, named for the module and the mode (stand-in
// options, or the engine's release); one testcase per check, with its time.
// Throws CannotRun when the file cannot be written.
void writeJunit(const Options& o, const std::vector<PluginReport>& reports);
// A run that could not start (exit 2): one testcase, "run", with the error,
// so that no earlier report is left to say otherwise.
void writeJunitError(const Options& o, const std::string& why);
std::string summary(const Counts& n);
// JSON's quoting of a string.
std::string json(const std::string& s);

}  // namespace check
