/*
 * Turns fbcrypt-check's argv into an Options value, one word at a time, and answers --help,
 * --version, --list-checks and --new-plugin itself by printing and exiting. Each value is checked
 * as it is read: counts go through parseCount, configuration lines through readConfig and
 * parseEntry, and check names through names. Both names and the unknown-option branch use
 * suggestion, built on a Levenshtein distance, to offer "did you mean". Every bad word ends in
 * usageError, which throws UsageError. After the loop, defaults are filled in and conflicting
 * options are refused, except for a child started with --job, which returns before those last
 * checks.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "checks/Checks.h"
#include "cli/Template.h"
#include "Version.h"

namespace check
{

namespace
{

// Printed by --help, and also read back when an unknown option is met: each line starting with two
// spaces and "--" yields a known option name for the suggestion. A new option is suggested only if
// it is listed here in that form.
const char* helpText =
	"usage: fbcrypt-check MODULE [OPTION...]\n"
	"       fbcrypt-check --list-checks | --version | --help | --new-plugin NAME DIR\n"
	"Checks a Firebird database crypt plug-in module the way the engine drives one:\n"
	"with a stand-in for the engine, and with --engine in a real Firebird.\n"
	"  MODULE                   the plug-in module file (a shared library exporting firebird_plugin);\n"
	"                           a name without a folder is a file in the current folder\n"
	"  --plugin NAME            check only the database crypt factory registered as NAME\n"
	"  --identity               velkor's contract: encrypt(x) == x, and --strict-status\n"
	"  --encrypting             a plug-in that really encrypts: it must change the bytes, also\n"
	"                           when no key holder offers a key (or refuse to work without one)\n"
	"  --strict-status          fail, not warn, when a call leaves a status handed in dirty\n"
	"  --threads N              threads sharing one instance (default: cores x 2)\n"
	"  --page-size N...         page sizes whose bodies (N - 16 bytes) are transformed: 4096, 8192,\n"
	"                           16384 or 32768 (default: all four); repeatable\n"
	"  --only NAMES             run only these checks and engine steps (comma-separated, * for any\n"
	"                           run of characters; --list-checks names them)\n"
	"  --skip NAMES             run every default check but these\n"
	"  --timeout SECONDS        the most the whole run may take (default 600)\n"
	"  --seed N                 the random schedule's first seed (default: a new one, printed)\n"
	"  --repeat N               schedules to run, seeds N, N+1, ... (default 20)\n"
	"  --duration SECONDS       ... or as many as fit in this time, if more\n"
	"  --key-holder MODULE:NAME a key holder plug-in of yours, registered as NAME in MODULE: the\n"
	"                           stand-in hands it to setKey, and --engine configures it\n"
	"  --key NAME               the key name setKey gets (and ALTER DATABASE ENCRYPT ... KEY NAME)\n"
	"  --key-bytes N            the stand-in's key holders offer an N-byte key (default 16)\n"
	"  --key-hex HEX            ... or exactly these bytes\n"
	"  --plugin-config FILE     the plug-in's configuration: KEY = VALUE lines, as in a plugins.conf\n"
	"                           Config block; getDefaultConfig hands them to the plug-in\n"
	"  --config-entry KEY=VALUE one entry of the plug-in's configuration; repeatable\n"
	"  --key-holder-config FILE the key holder's configuration, in the same form\n"
	"  --engine [ROOT]          also run the module in a real Firebird: the embedded engine of the one\n"
	"                           installed at ROOT (default: the first of /usr/lib/<arch>/firebird/4.0,\n"
	"                           .../3.0, /opt/firebird), in a private temporary root\n"
	"  --engine-root ROOT       the same, with the root named (also --engine=ROOT)\n"
	"  --json                   print the report as JSON\n"
	"  --junit FILE             also write the report as JUnit XML (one testcase per check)\n"
	"  --list-checks            list the checks: name, when it runs, what it checks\n"
	"  --new-plugin NAME DIR    make DIR a new plug-in project named NAME from the template\n"
	"  --version                the version and the commit it was built from\n"
	"  --help                   this text\n"
	"Exit status: 0 nothing failed, 1 a check failed, 2 could not run (a bad command line, a module\n"
	"or key holder that cannot be loaded, no Firebird root, a failing system call).\n";

// Accepts only a plain decimal from 1 to max; a leading '-' is refused by hand because strtoul
// would negate and wrap it. An empty word, trailing text and overflow are refused too, and out is
// written only on success. For example "0" and "12x" fail, and "8" with max 1024 gives 8.
bool parseCount(const char* text, unsigned long max, unsigned& out)
{
	char* end = nullptr;
	// strtoul sets errno only on overflow, so it is cleared first; a stale value would otherwise
	// fail a good number.
	errno = 0;
	unsigned long v = std::strtoul(text, &end, 10);
	if (errno || end == text || *end || text[0] == '-' || v == 0 || v > max)
		return false;
	out = static_cast<unsigned>(v);
	return true;
}

// A file named without a folder is the one in the current folder, never one
// the loader would find on its search path.
std::string asPath(const std::string& name)
{
	if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
		return name;
	// For example "crypt.so" becomes "./crypt.so", while "lib/crypt.so" or "C:\x\crypt.dll" is
	// kept as given.
	return "./" + name;
}

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line ends parse the
// same. An all-blank string gives "" because first is npos.
std::string trimmed(const std::string& s)
{
	const auto first = s.find_first_not_of(" \t\r");
	const auto last = s.find_last_not_of(" \t\r");
	return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// KEY = VALUE, as a line of a plugins.conf Config block.
bool parseEntry(const std::string& line, Options::Entries& out)
{
	// Splits at the first '=', so a value may itself hold '=': "a = b=c" gives key "a" and value
	// "b=c". A missing '=' or a blank key is refused, while an empty value is accepted. Entries
	// are appended in order, and duplicates are kept.
	const std::size_t eq = line.find('=');
	if (eq == std::string::npos || trimmed(line.substr(0, eq)).empty())
		return false;
	out.emplace_back(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
	return true;
}

// Appends the file's entries to out in file order. Whatever follows a '#' is dropped, so a value
// cannot contain '#'; blank and comment-only lines are skipped. A bad line stops parsing with the
// file name and its 1-based line number in the usage error.
void readConfig(const std::string& path, Options::Entries& out)
{
	std::ifstream in(path);
	if (!in)
		usageError("cannot read " + path + ": " + std::strerror(errno));
	std::string line;
	for (int n = 1; std::getline(in, line); ++n)
	{
		const std::string text = trimmed(line.substr(0, line.find('#')));
		if (!text.empty() && !parseEntry(text, out))
			usageError(path + ":" + std::to_string(n) + ": not KEY = VALUE: " + text);
	}
}

// A word that is a module, or would be one: a file, or a name ending as
// modules do (so that a missing module is not taken for a Firebird root).
bool namesModule(const std::string& word)
{
	const auto endsWith = [&](const char* suffix)
	{
		const std::size_t n = std::strlen(suffix);
		return word.size() >= n && word.compare(word.size() - n, n, suffix) == 0;
	};
	// is_regular_file answers for words that exist, and the suffix tests catch missing modules.
	// ".so." catches versioned names such as libx.so.1.
	return std::filesystem::is_regular_file(word) || endsWith(".so") || endsWith(".dll") || endsWith(".dylib") ||
		   word.find(".so.") != std::string::npos;
}

// Levenshtein's distance, for "did you mean".
std::size_t distance(const std::string& a, const std::string& b)
{
	// Keeps one row of the edit-distance table: after pass i, row[j] is the distance from the
	// first i characters of a to the first j of b. row[0]++ is the cost of deleting all i
	// characters.
	std::vector<std::size_t> row(b.size() + 1);
	for (std::size_t j = 0; j <= b.size(); ++j)
		row[j] = j;
	for (std::size_t i = 1; i <= a.size(); ++i)
	{
		std::size_t diagonal = row[0]++;
		for (std::size_t j = 1; j <= b.size(); ++j)
			diagonal = std::exchange(row[j], std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])}));
	}
	return row[b.size()];
}

// "; did you mean X?" for the nearest of `known`, if near enough.
std::string suggestion(const std::string& given, const std::vector<std::string>& known)
{
	std::string best;
	// A name is suggested only within max(2, length / 3) edits. For "--thread" (8 characters) the
	// limit is 2, so "--threads" at distance 1 is offered. Only a strictly smaller distance
	// replaces the current best, so ties keep the earliest known name.
	std::size_t nearest = std::max<std::size_t>(2, given.size() / 3) + 1;
	for (const std::string& k : known)
		if (const std::size_t d = distance(given, k); d < nearest)
			nearest = d, best = k;
	return best.empty() ? "" : "; did you mean " + best + "?";
}

// Check and engine step names, or patterns with '*', each matching one at least.
std::vector<std::string> names(const std::string& list, const char* option)
{
	// Refuses any comma-separated entry that matches no known check or step name through matches,
	// so a typo is caught here rather than selecting nothing. Entries are returned as written,
	// patterns included.
	std::vector<std::string> known;
	for (const CheckInfo& c : listChecks())
		known.push_back(c.name);
	std::vector<std::string> out;
	std::istringstream in(list);
	for (std::string name; std::getline(in, name, ',');)
	{
		if (std::none_of(known.begin(), known.end(), [&](const std::string& k) { return matches(name, k); }))
			usageError(std::string(option) + ": no check named '" + name + "'" + suggestion(name, known) +
					   " (--list-checks names them)");
		out.push_back(name);
	}
	return out;
}

void listChecksAndExit()
{
	for (const CheckInfo& c : listChecks())
	{
		// Pads the name to column 18, with at least one space, and the when-it-runs text to column
		// 32, so descriptions line up unless a field is too long. An empty name gets no padding.
		std::string head = std::string(c.name) + std::string(c.name == std::string() ? 0 : std::max<std::size_t>(1, 18 - std::strlen(c.name)), ' ') +
						   c.runs;
		head += std::string(std::max<std::size_t>(1, 32 - head.size()), ' ');
		std::cout << head << c.what << "\n";
	}
	std::exit(0);
}

}  // namespace

// Every usage error passes through here, so each message ends in "; try --help". It never returns.
void usageError(const std::string& why)
{
	throw UsageError(why + "; try --help");
}

// Walks argv once, left to right. A later option of the same kind overrides an earlier one, except
// that configuration entries, --only, --skip and --page-size accumulate. --key-bytes and --key-hex
// share keyBytes, so the last of them wins.
Options parseCommandLine(int argc, char** argv)
{
	Options o;
	// These flags let the defaults below apply only to what was not given, so a given --seed 0
	// stays 0.
	bool seedGiven = false, repeatGiven = false;
	for (int i = 1; i < argc; ++i)
	{
		const std::string a = argv[i];
		// Consumes the next word as this option's value and advances i. The word is taken even if
		// it starts with '-', so "--key --json" sets the key name to "--json".
		auto value = [&]() -> std::string
		{
			if (i + 1 >= argc)
				usageError(a + " needs a value");
			return argv[++i];
		};
		if (a == "--help" || a == "-h")
		{
			std::cout << helpText;
			// Exits at once, so words after --help are not read; earlier words have already been
			// parsed and may already have thrown.
			std::exit(0);
		}
		else if (a == "--version")
		{
			std::cout << "fbcrypt-check " << version::number << " (" << version::commit << ")\n";
			std::exit(0);
		}
		else if (a == "--list-checks")
			listChecksAndExit();
		else if (a == "--new-plugin")
		{
			const std::string name = value(), dir = value();
			// Exits with newPlugin's status (0 or 2), and no module is needed.
			std::exit(newPlugin(name, dir));
		}
		else if (a == "--plugin")
			o.plugin = value();
		else if (a == "--identity")
			o.identity = o.strictStatus = true;
		else if (a == "--strict-status")
			o.strictStatus = true;
		else if (a == "--encrypting")
			o.encrypting = true;
		else if (a == "--engine")
		{
			o.engine = true;
			// An optional root: the next word, unless it is an option or names
			// a module (a file, or a name a module has), whether it exists or not.
			if (i + 1 < argc && argv[i + 1][0] != '-' && !namesModule(argv[i + 1]))
				o.engineRoot = argv[++i];
		}
		else if (a.rfind("--engine=", 0) == 0)
		{
			o.engine = true;
			// 9 is the length of "--engine=".
			o.engineRoot = a.substr(9);
			if (o.engineRoot.empty())
				usageError("--engine= takes a Firebird root");
		}
		else if (a == "--engine-root")
		{
			o.engine = true;
			o.engineRoot = value();
		}
		else if (a == "--key-holder")
		{
			const std::string given = value();
			// The last colon splits the word, so a drive-letter path such as C:\k\keys.dll:keys
			// still yields the name "keys". Only the module part goes through asPath; the colon
			// and name are appended unchanged.
			const std::size_t colon = given.rfind(':');
			if (colon == std::string::npos || colon == 0 || colon + 1 == given.size())
				usageError("--key-holder takes MODULE:NAME, not " + given);
			o.keyHolder = asPath(given.substr(0, colon)) + given.substr(colon);
		}
		else if (a == "--key")
			o.keyName = value();
		else if (a == "--key-bytes")
		{
			unsigned n = 0;
			if (!parseCount(value().c_str(), 1024, n))
				usageError("--key-bytes takes a whole number from 1 to 1024");
			o.keyBytes.clear();
			// Each byte is a fixed function of its index, wrapping at 256. For example k = 0 gives
			// 0x66, k = 1 gives 0x85, and k = 10 gives 412, stored as 156 (0x9c).
			for (unsigned k = 0; k < n; ++k)
				o.keyBytes.push_back(static_cast<std::uint8_t>(0x66 + 31 * k));
		}
		else if (a == "--key-hex")
		{
			const std::string hex = value();
			// The 2048-digit cap is the 1024-byte limit. The digit test runs before stoul, so
			// every pair handed to stoul below is valid hex.
			if (hex.empty() || hex.size() % 2 || hex.size() > 2048 ||
				hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
				usageError("--key-hex takes an even number of hex digits (up to 1024 bytes), not " + hex);
			o.keyBytes.clear();
			for (std::size_t k = 0; k < hex.size(); k += 2)
				o.keyBytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
		}
		else if (a == "--plugin-config")
			readConfig(value(), o.pluginConfig);
		else if (a == "--config-entry")
		{
			const std::string entry = value();
			if (!parseEntry(entry, o.pluginConfig))
				usageError("--config-entry takes KEY=VALUE, not " + entry);
		}
		else if (a == "--key-holder-config")
			readConfig(value(), o.keyHolderConfig);
		else if (a == "--only")
			for (const std::string& n : names(value(), "--only"))
				o.only.push_back(n);
		else if (a == "--skip")
			for (const std::string& n : names(value(), "--skip"))
				o.skip.push_back(n);
		else if (a == "--timeout")
		{
			// On failure parseCount leaves o.timeout unchanged, but usageError throws in any case.
			if (!parseCount(value().c_str(), 86400, o.timeout))
				usageError("--timeout takes a whole number of seconds from 1 to 86400");
		}
		else if (a == "--seed")
		{
			const std::string v = value();
			char* end = nullptr;
			errno = 0;
			// strtoull covers the whole 64-bit range. The '-' test is needed because strtoull
			// would otherwise wrap "-1" to the maximum.
			o.seed = std::strtoull(v.c_str(), &end, 10);
			if (errno || end == v.c_str() || *end || v[0] == '-')
				usageError("--seed takes a whole number from 0 to 18446744073709551615");
			seedGiven = true;
		}
		else if (a == "--repeat")
		{
			if (!parseCount(value().c_str(), 1000000, o.repeat))
				usageError("--repeat takes a whole number from 1 to 1000000");
			repeatGiven = true;
		}
		else if (a == "--duration")
		{
			if (!parseCount(value().c_str(), 86400, o.duration))
				usageError("--duration takes a whole number of seconds from 1 to 86400");
		}
		else if (a == "--job")  // internal: a child started for one job (Windows)
			o.job = value();
		else if (a == "--json")
			o.json = true;
		else if (a == "--junit")
			o.junit = value();
		else if (a == "--threads")
		{
			if (!parseCount(value().c_str(), 1024, o.threads))
				usageError("--threads takes a whole number from 1 to 1024");
		}
		else if (a == "--page-size")
		{
			// One size at least; further bare numbers belong to it too.
			for (std::string v = value();; v = argv[++i])
			{
				unsigned size = 0;
				// Only powers of two from 4096 to 32768 pass, because size & (size - 1) is zero
				// only for a power of two. For example 8192 & 8191 is 0, but 12288 & 12287 is
				// 8192.
				if (!parseCount(v.c_str(), 32768, size) || size < 4096 || (size & (size - 1)))
					usageError("--page-size takes 4096, 8192, 16384 or 32768 (Firebird's page sizes), not " + v);
				o.pageSizes.push_back(size);
				// Continues only while the next word begins with a digit, so "--page-size 4096
				// 8192 crypt.so" stops before the module.
				if (i + 1 >= argc || !std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
					break;
			}
		}
		else if (!a.empty() && a[0] == '-')
		{
			std::vector<std::string> options;
			// Builds the list of known options from helpText, so suggestions follow the help text.
			// Anything from '=' on is dropped from the unknown word first, so "--timout=5" is
			// compared as "--timout".
			std::istringstream help(helpText);
			for (std::string line; std::getline(help, line);)
				if (line.rfind("  --", 0) == 0)
					options.push_back(line.substr(2, line.find(' ', 2) - 2));
			usageError("unknown option " + a + suggestion(a.substr(0, a.find('=')), options));
		}
		else if (o.module.empty())
			o.module = asPath(a);
		else
			usageError("one module at a time (" + o.module + ", then " + a + ")");
	}
	// The defaults, also for a child started for one job (Windows), which
	// reads the same command line.
	if (o.pageSizes.empty())
		o.pageSizes = {4096, 8192, 16384, 32768};
	// hardware_concurrency may report 0 when the count is unknown, so at least 1 is doubled; 8
	// cores give 16 threads.
	if (!o.threads)
		o.threads = std::max(1u, std::thread::hardware_concurrency()) * 2;
	if (!seedGiven)
		o.seed = std::random_device()() % 1000000;
	// With --duration and no --repeat, repeat drops to 1 and the time decides how many schedules
	// run; a given --repeat is kept.
	if (o.duration && !repeatGiven)
		o.repeat = 1;  // as many as fit in the time
	// The deadline counts from the end of parsing on the steady clock, which changes to the system
	// clock do not move.
	o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
	// A job child skips the checks below, which concern only the command line a user typed.
	if (!o.job.empty())
		return o;
	if (o.module.empty())
		usageError("no module given");
	if (o.identity && o.encrypting)
		usageError("--identity and --encrypting ask for opposite things");
	if (!o.only.empty() && !o.skip.empty())
		usageError("--only and --skip do not go together");
	return o;
}

}  // namespace check
