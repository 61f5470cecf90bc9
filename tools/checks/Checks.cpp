/*
 * Runs the checks of one plug-in factory, each in a child process of its own, and turns what the
 * children report into results. checkPlugin walks the table in report order and skips a check that
 * is not chosen, whose prerequisite already FAILed, or that the run's deadline leaves no time for.
 * Every child runs runJob, which dispatches on the job's kind: discover, holder, check, throughput
 * or engine. A child answers with report lines (pass, fail, warn, skip, version, unemulated,
 * module, factory, error), and the parent folds them into its Result, Discovery or error text. A
 * child's crash is read from the ChildOutcome, not from its lines.
 */
#include "checks/Checks.h"

#include <algorithm>

#include "CallLog.h"
#include "FakeMaster.h"
#include "InterfaceVersion.h"
#include "isolation/Isolated.h"
#include "LoadedModule.h"
#include "checks/ModuleFile.h"
#include "checks/Session.h"
#include "engine/Engine.h"

namespace check
{

namespace
{

// One row of the check table. checkJob and the job lines name a check by its name, and chosen
// matches the --only and --skip patterns against that name.
struct Check
{
	const char* name;
	const char* runs;  // "default", or the option that turns it on
	const char* what;
	std::vector<const char*> after;  // checks whose FAIL leaves nothing for this one to show
	// Returns the PASS message. A FAIL, WARN or SKIP arrives as a thrown Failure, Warning or
	// Skipped, which checkJob turns into a report line.
	CheckFunction run;
};

// In the order of the report; the files they live in say what the engine does.
const std::vector<Check>& checks()
{
	// Checks that ready instances as the engine does (setInfo, setKey) need
	// those calls to work.
#define READY "create", "bounds", "exceptions", "setInfo", "key-holders"
	// Built once, on the first call. checkPlugin only looks at results already in the report when
	// it tests prerequisites, so every name in an after list must sit earlier in the table. For
	// example, "sharing" lists "threads", which comes before it. READY adds its five names to each
	// list it appears in.
	static const std::vector<Check> table = {
		{"create", "default", "createPlugin makes a new instance per call, with an IDbCryptPlugin dispatch table", {},
		 checkCreate},
		{"exports", "default", "the module exports firebird_plugin alone (WARN: more)", {}, checkExports},
		{"exceptions", "default", "no operation lets an exception out, or crashes, at any of the engine's lengths",
		 {"create"}, checkExceptions},
		{"bounds", "default", "encrypt and decrypt read and write only [p, p + length), guard pages on both sides",
		 {"create", "exceptions"}, checkBounds},
		{"references", "default", "one reference handed over; release keeps the instance while references remain",
		 {"create"}, checkReferences},
		{"config", "default", "the configuration's references are given back at the last release", {"create"},
		 checkConfig},
		{"owner", "default", "getOwner returns what setOwner gave; the owner's references are left alone", {"create"},
		 checkOwner},
		{"setInfo", "default", "setInfo with a database path succeeds", {"create", "exceptions"}, checkSetInfo},
		{"key-holders", "default", "setKey with no, one and three key holders; their references are given back",
		 {"create", "exceptions"}, checkKeyHolders},
		{"round-trip", "default", "pages round-trip: encrypt into a separate buffer, decrypt in place", {READY},
		 checkRoundTrip},
		{"call-order", "default", "pages round-trip after setInfo then setKey (and WARN: after setKey alone)",
		 {READY, "round-trip"}, checkCallOrder},
		{"dirty-status", "default", "a status handed in dirty is cleaned (WARN; FAIL with --strict-status)",
		 {READY, "round-trip"}, checkDirtyStatus},
		{"buffers", "default", "gbak -crypt's 256-byte chunks round-trip (and WARN: other pairings of buffers)",
		 {READY, "round-trip"}, checkBuffers},
		{"repeatable", "default", "the same bytes encrypt the same across calls and instances with the same key",
		 {READY, "round-trip"}, checkRepeatable},
		{"database-path", "default", "the output does not depend on the database's path (setInfo)",
		 {READY, "round-trip", "repeatable"}, checkDatabasePath},
		{"identity", "--identity", "encrypt(x) == x and decrypt(x) == x (velkor's contract)", {READY}, checkIdentity},
		{"encrypting", "--encrypting", "encrypt changes at least half of the bytes", {READY}, checkEncrypting},
		{"no-key", "--encrypting", "with no key offered, setKey or encrypt fails, or the bytes still change",
		 {"create", "exceptions", "setInfo", "encrypting"}, checkNoKey},
		{"key-threads", "default", "pages encrypt alike on the thread that called setKey and on others",
		 {READY, "round-trip", "repeatable"}, checkKeyThreads},
		{"keys-apart", "default", "keys that differ in a byte or in length encrypt the key check differently",
		 {READY, "round-trip", "repeatable", "key-threads"}, checkKeysApart},
		{"threads", "default", "threads round-trip pages on one instance at once",
		 {READY, "references", "config", "round-trip", "repeatable"}, checkThreads},
		{"sharing", "default", "instances made and released meanwhile leave another's output alone",
		 {READY, "config", "round-trip", "repeatable", "threads"}, checkSharing},
		{"lifetimes", "default", "nothing handed over is used after the engine would have freed it (statuses, key holders)",
		 {READY, "round-trip"}, checkLifetimes},
		{"resources", "default", "after a warm-up, more calls and instances add no heap, mappings, descriptors or threads",
		 {READY, "references", "config", "round-trip"}, checkResources},
		{"schedule", "default", "a random schedule of instances, keys, pages and threads, against a model (--seed)",
		 {READY, "references", "round-trip", "repeatable", "key-threads", "keys-apart", "threads", "sharing"},
		 checkSchedule},
	};
#undef READY
	return table;
}

// Only the name is matched here. The runs field is not consulted.
bool chosen(const Options& o, const Check& c)
{
	return chosen(o, c.name);
}

// The module's registrations, as the engine's plug-in manager sees them.
void discoverJob(const Options& options, const Reporter& out)
{
	std::unique_ptr<standin::LoadedModule> loaded;
	try
	{
		loaded = std::make_unique<standin::LoadedModule>(options.module);
	}
	catch (const std::exception& e)
	{
		// The file is read only after loading has failed, to tell a module built for another CPU
		// from other load errors.
		const ModuleFile file = readModuleFile(options.module);
		if (!file.thisMachine)
			out.send("error", {"built for " + file.machine + ", and this checker runs on " + thisMachine() +
								   ": the engine loads plug-ins of its own CPU alone; build the module for " +
								   thisMachine() + " (or check it with a checker built for " + file.machine + ")"});
		else
			out.send("error", {std::string("not a loadable module: ") + e.what()});
		// In both cases the child reports only an error line. discover copies it into
		// Discovery::error.
		return;
	}
	if (!loaded->entryPoint())
	{
		const ModuleFile file = readModuleFile(options.module);
		// "_Z" begins an Itanium C++ mangled name, and "15firebird_plugin" is the length-prefixed
		// identifier inside it. This lets the message tell a missing export from one that lacks
		// extern "C".
		const auto mangled = std::find_if(file.exports.begin(), file.exports.end(), [](const std::string& name)
										  { return name.rfind("_Z", 0) == 0 && name.find("15firebird_plugin") != std::string::npos; });
		out.send("error", {mangled == file.exports.end()
							   ? "the module does not export firebird_plugin"
							   : "the module exports firebird_plugin only under its C++ name, " + *mangled +
									 ": the engine looks up the C name; fix: declare it extern \"C\""});
		return;
	}
	// The fake manager collects the modules and factories that the entry point registers through
	// the fake master.
	standin::CallLog log;
	standin::FakePluginManager manager(log);
	standin::FakeMaster master(log, &manager);
	out.calling("firebird_plugin");
	// If the entry point crashes or throws, the child dies here. discover then reports it through
	// child.death and lastCall.
	loaded->entryPoint()(&master);
	for (Firebird::IPluginModule* m : manager.modules())
		out.send("module", {std::to_string(standin::interfaceVersion(m))});
	// The fields are type, interface version and name. discover reads them back in this order:
	// field 0 as the type, 2 as the name, 1 as the version.
	for (const standin::Registration& r : manager.factories())
		out.send("factory", {std::to_string(r.type), std::to_string(standin::interfaceVersion(r.factory)), r.name});
}

// The key holder module of --key-holder: loadable, and registering a key
// holder factory (type 10) under the name given.
void holderJob(const Options& options, const Reporter& out)
{
	// The split is at the last colon, so a path with a drive letter such as "C:\h.dll:Keys" keeps
	// its own colon. With no colon at all, colon is npos, so the path is the whole text, and colon
	// + 1 wraps to 0, which makes the name the whole text too.
	const std::size_t colon = options.keyHolder.rfind(':');
	const std::string path = options.keyHolder.substr(0, colon), name = options.keyHolder.substr(colon + 1);
	std::unique_ptr<standin::LoadedModule> loaded;
	try
	{
		loaded = std::make_unique<standin::LoadedModule>(path);
	}
	catch (const std::exception& e)
	{
		out.send("error", {"--key-holder: not a loadable module: " + std::string(e.what())});
		return;
	}
	if (!loaded->entryPoint())
	{
		out.send("error", {"--key-holder: " + path + " does not export firebird_plugin"});
		return;
	}
	standin::CallLog log;
	standin::FakePluginManager manager(log);
	standin::FakeMaster master(log, &manager);
	out.calling("firebird_plugin of the key holder module");
	loaded->entryPoint()(&master);
	std::string others;
	for (const standin::Registration& r : manager.factories())
	{
		// A match sends nothing. keyHolderProblem treats a finished child with no error line as no
		// problem.
		if (r.type == keyHolderType && r.name == name)
			return;
		others += (others.empty() ? "" : ", ") + ("\"" + r.name + "\" type " + std::to_string(r.type));
	}
	out.send("error", {"--key-holder: " + path + " registers no key holder (type 10) named \"" + name + "\"" +
						   (others.empty() ? "" : "; it registers " + others)});
}

// Builds a Session for the factory at index and converts each of the three check exceptions into
// its report line. Any other exception leaves checkJob.
void checkJob(const Options& options, const std::string& name, std::size_t index, const Reporter& out)
{
	for (const Check& c : checks())
		if (name == c.name)
		{
			Session session(options, index, out);
			try
			{
				out.send("pass", {c.run(session, options)});
			}
			catch (const Failure& f)
			{
				out.send("fail", {f.what()});
			}
			catch (const Warning& w)
			{
				out.send("warn", {w.what()});
			}
			catch (const Skipped& sk)
			{
				out.send("skip", {sk.what()});
			}
			return;
		}
	// Only a job line naming no table entry reaches this point.
	throw std::runtime_error("no check named " + name);
}

std::chrono::milliseconds timeLeft(const Options& o)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(o.deadline - std::chrono::steady_clock::now());
	// Clamped at zero once the deadline has passed, so callers can test count() == 0.
	return std::max(left, std::chrono::milliseconds(0));
}

const char* outOfTime = "not run: the run's --timeout was reached";

// `job` in a child process of its own, within what is left of the run's time.
ChildOutcome isolated(const Options& o, const ReportLine& job)
{
	// The child runs runJob on the job. Its time limit is whatever the run has left, not a
	// per-check budget.
	return runIsolated(job, [&o](const ReportLine& j, const Reporter& out) { runJob(o, j, out); }, timeLeft(o));
}

}  // namespace

// Table checks come first, then the engine steps, whose runs field is always "--engine".
std::vector<CheckInfo> listChecks()
{
	std::vector<CheckInfo> out;
	for (const Check& c : checks())
		out.push_back({c.name, c.runs, c.what});
	for (const EngineStep& s : engineSteps())
		out.push_back({s.name, "--engine", s.what});
	return out;
}

bool isCheck(const std::string& name)
{
	return std::any_of(checks().begin(), checks().end(), [&](const Check& c) { return name == c.name; });
}

// A glob with backtracking. star remembers the last '*' seen and mark the name position it was
// tried from. On a mismatch, the star absorbs one more character and matching resumes. For
// example, "key*s" matches "key-holders", because the star takes "-holder". It does not match
// "keys-apart", because the star reaches the end of the name with the final 's' still unmatched.
bool matches(const std::string& pattern, const std::string& name)
{
	// '*' stands for any run of characters; everything else for itself.
	std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
	while (n < name.size())
		if (p < pattern.size() && pattern[p] == '*')
			star = p++, mark = n;
		else if (p < pattern.size() && pattern[p] == name[n])
			++p, ++n;
		else if (star != std::string::npos)
			p = star + 1, n = ++mark;
		else
			return false;
	// Trailing stars match the empty rest. This is why "key*" matches "key".
	while (p < pattern.size() && pattern[p] == '*')
		++p;
	return p == pattern.size();
}

bool chosen(const Options& o, const std::string& name)
{
	const auto named = [&](const std::vector<std::string>& patterns)
	{ return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matches(p, name); }); };
	// When --only is given, it alone decides and --skip is ignored.
	if (!o.only.empty())
		return named(o.only);
	return !named(o.skip);
}

void runJob(const Options& options, const ReportLine& job, const Reporter& out)
{
	if (job.kind == "discover")
		discoverJob(options, out);
	else if (job.kind == "holder")
		holderJob(options, out);
	else if (job.kind == "check")
	{
		// The seed the run chose travels with the job (a child on Windows
		// reads the command line again, which may have none).
		Options o = options;
		// The check line's fields are name, factory index and seed, in that order, as checkPlugin
		// writes them.
		o.seed = std::stoull(job.field(2));
		checkJob(o, job.field(0), std::stoul(job.field(1)), out);
	}
	else if (job.kind == "throughput")
	{
		Session session(options, std::stoul(job.field(0)), out);
		measureThroughput(session, options);
	}
	else if (job.kind == "engine")
		engineJob(options, job.field(0), job.field(1), out);
	else
		throw std::runtime_error("no such job: " + encodeLine(job));
}

Discovery discover(const Options& options)
{
	// No Session is needed: discovery loads the module and calls its entry point directly.
	const ChildOutcome child = isolated(options, {"discover", {}});
	Discovery d;
	for (const ReportLine& line : child.lines)
		if (line.kind == "error")
			d.error = line.field(0);
		else if (line.kind == "module")
			d.moduleVersions.push_back(static_cast<unsigned>(std::stoul(line.field(0))));
		else if (line.kind == "factory")
			d.factories.push_back({static_cast<unsigned>(std::stoul(line.field(0))), line.field(2),
								   static_cast<unsigned>(std::stoul(line.field(1))), d.factories.size()});
	// An error line the child sent before dying takes precedence over the death.
	if (!child.finished() && d.error.empty())
		d.error = "the module " + child.death + " in " + child.lastCall +
				  (child.escaped.empty() ? "" : ": an exception escaped: " + child.escaped);
	return d;
}

std::string keyHolderProblem(const Options& options)
{
	// An empty string means there is no problem, including when no --key-holder was given.
	if (options.keyHolder.empty())
		return "";
	const ChildOutcome child = isolated(options, {"holder", {}});
	if (const ReportLine* error = child.first("error"))
		return error->field(0);
	if (!child.finished())
		return "--key-holder: the key holder module " + child.death + " in " + child.lastCall +
			   (child.escaped.empty() ? "" : ": an exception escaped: " + child.escaped);
	return "";
}

PluginReport checkPlugin(const Options& options, const Factory& factory)
{
	PluginReport report;
	report.name = factory.name;
	const std::string index = std::to_string(factory.index);
	for (const Check& c : checks())
	{
		if (!chosen(options, c))
			continue;
		// A result starts as fail with an empty message. The r.message.empty() test makes only the
		// first failed prerequisite in the after list appear in the skip message.
		Result r{c.name, Outcome::fail, ""};
		for (const char* before : c.after)
			for (const Result& earlier : report.results)
				if (earlier.check == before && earlier.outcome == Outcome::fail && r.message.empty())
					r = {c.name, Outcome::skip, std::string("after ") + before + " FAIL"};
		if (r.outcome == Outcome::skip)
		{
			report.results.push_back(r);
			continue;
		}
		// A check with no time left is skipped. It is not counted as failed.
		if (timeLeft(options).count() == 0)
		{
			report.results.push_back({c.name, Outcome::skip, outOfTime});
			continue;
		}
		// The seed goes in as text, so the child uses the run's seed rather than choosing its own.
		const ChildOutcome child = isolated(options, {"check", {c.name, index, std::to_string(options.seed)}});
		r.seconds = child.seconds;
		std::string unemulated;
		// If several verdict lines arrive, the last one wins. Only the first unemulated line is
		// kept.
		for (const ReportLine& line : child.lines)
		{
			if (line.kind == "unemulated" && unemulated.empty())
				unemulated = line.field(0);
			else if (line.kind == "pass" || line.kind == "fail" || line.kind == "skip" || line.kind == "warn")
			{
				r.outcome = line.kind == "pass"   ? Outcome::pass
							: line.kind == "skip" ? Outcome::skip
							: line.kind == "warn" ? Outcome::warn
												  : Outcome::fail;
				r.message = line.field(0);
			}
			else if (line.kind == "version")
				report.instanceVersion = static_cast<unsigned>(std::stoul(line.field(0)));
		}
		// A child that did not finish is a FAIL even if it had already sent a verdict. That
		// verdict is kept in parentheses, for example "(…a PASS message…)".
		if (!child.finished())
		{
			r.outcome = Outcome::fail;
			r.message = "the process " + child.death + " in " + child.lastCall +
						(child.escaped.empty() ? "" : ": an exception escaped: " + child.escaped) +
						(r.message.empty() ? "" : " (" + r.message + ")");
		}
		// What follows a call into what the stand-in does not play is not the plug-in's fault.
		if (!unemulated.empty())
			r = {c.name, Outcome::skip,
				 "fbcrypt-check does not emulate " + unemulated + ", which the plug-in called" +
					 (r.outcome == Outcome::pass ? "" : " (then: " + r.message + ")"),
				 r.seconds};
		report.results.push_back(r);
	}

	// With the run's time spent, the engine's steps are not run, not failed.
	if (options.engine && timeLeft(options).count() == 0)
		for (const EngineStep& s : engineSteps())
			report.results.push_back({s.name, Outcome::skip, outOfTime});
	else if (options.engine && (engineModeBuilt() ? std::any_of(engineSteps().begin(), engineSteps().end(),
																[&](const EngineStep& st) { return chosen(options, st.name); })
												  : chosen(options, "engine")))
		for (Result& r : checkInEngine(options, factory, report))
			report.results.push_back(std::move(r));

	// Throughput is measured only while the run has time left. Each line carries an unsigned value
	// and two reals, parsed in order.
	if (timeLeft(options).count() > 0)
		for (const ReportLine& line : isolated(options, {"throughput", {index}}).lines)
			if (line.kind == "throughput")
				report.throughput.push_back({static_cast<unsigned>(std::stoul(line.field(0))), std::stod(line.field(1)),
											 std::stod(line.field(2))});
	return report;
}

}  // namespace check
