// fbcrypt-check: drives a Firebird database crypt plug-in module the way the
// engine does, without an engine or in a real one, and says what it does
// wrong. `fbcrypt-check --help` lists the options (CommandLine.cpp).
//
// Exit status: 0 when no check failed (warnings allowed), 1 when one did, 2
// when it could not run: a bad command line, a module or key holder that
// cannot be driven, a Firebird root named that is none, a system call that
// failed. Nothing ends it with an uncaught exception.
#include <exception>
#include <iostream>

#include "checks/Checks.h"
#include "cli/CommandLine.h"
#include "cli/Report.h"
#include "engine/Engine.h"
#include "isolation/Isolated.h"
#include "isolation/SystemCalls.h"

namespace
{

using namespace check;


// Why the run could not start: one line, the JSON report when asked for, exit 2.
int cannotRun(const Options& o, const std::string& line, const std::string& why, const Discovery& d = {})
{
	if (o.json)
		printJson(o, d, {}, why);
	if (!o.junit.empty() && o.job.empty())
		writeJunitError(o, why);
	std::cerr << "fbcrypt-check: " << line << "\n";
	return 2;
}

[[noreturn]] void cannotDrive(const Options& o, const std::string& why, const Discovery& d = {})
{
	std::exit(cannotRun(o, o.module + ": " + why, why, d));
}

int run(const Options& o)
{
	if (o.engine && !o.engineRoot.empty() && engineModeBuilt())
	{
		std::string why;
		if (findEngineRoot(o.engineRoot, why).empty())
			return cannotRun(o, "--engine " + o.engineRoot + ": " + why, why);
	}
	const Discovery d = discover(o);
	if (!d.error.empty())
		cannotDrive(o, d.error, d);
	const std::string holder = keyHolderProblem(o);
	if (!holder.empty())
		cannotDrive(o, holder, d);

	std::vector<Factory> chosen;
	std::string others;
	for (const Factory& f : d.factories)
	{
		if (f.type == dbCryptType && (o.plugin.empty() || f.name == o.plugin))
			chosen.push_back(f);
		others += (others.empty() ? "" : ", ") + ("\"" + f.name + "\" type " + std::to_string(f.type));
	}
	if (chosen.empty())
		cannotDrive(o,
					std::string("registers no database crypt factory (type 9)") +
						(o.plugin.empty() ? "" : " named \"" + o.plugin + "\"") +
						(others.empty() ? "; it registers no factory at all" : "; it registers " + others),
					d);

	std::vector<PluginReport> reports;
	for (const Factory& f : chosen)
		reports.push_back(checkPlugin(o, f));
	const Counts n = count(reports);
	if (o.json)
		printJson(o, d, reports);
	else
	{
		printText(o, d, reports);
		std::cout << "\nsummary: " << summary(n) << "\n";
	}
	if (!o.junit.empty())
		writeJunit(o, reports);
	return n[int(Outcome::fail)] ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
	// What the report needs when the run cannot start: --json, --junit, and the module
	// (the first word that is no option), read before the command line is.
	Options asked;
	for (int i = 1; i < argc; ++i)
		if (std::string(argv[i]) == "--json")
			asked.json = true;
		else if (std::string(argv[i]) == "--junit" && i + 1 < argc)
			asked.junit = argv[i + 1];
	if (argc > 1 && argv[1][0] != '-')
		asked.module = argv[1];
	try
	{
		rememberCommandLine(argc, argv);
		asked = parseCommandLine(argc, argv);
		const Options& o = asked;
		if (!o.job.empty())
			runChildOnStdout(o.job, [&o](const ReportLine& job, const Reporter& out) { runJob(o, job, out); });
		return run(o);
	}
	catch (const UsageError& e)
	{
		return cannotRun(asked, e.what(), e.what());
	}
	catch (const CannotRun& e)
	{
		return cannotRun(asked, e.what(), e.what());
	}
	catch (const std::exception& e)
	{
		return cannotRun(asked, std::string("could not run: ") + e.what(), e.what());
	}
}
