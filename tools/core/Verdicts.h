// What a run of fbcrypt-check finds: the factories a module registers, and
// for each database crypt factory the verdict of every check and engine step.
// Every room reads these; only the checks and the engine mode make them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace check
{

// The plug-in types fbcrypt-check tells apart (IPluginManager's TYPE_DB_CRYPT
// and TYPE_KEY_HOLDER: checks/Session.cpp holds them to the headers).
constexpr unsigned dbCryptType = 9;
constexpr unsigned keyHolderType = 10;

struct Factory
{
	unsigned type;
	std::string name;
	unsigned version;
	std::size_t index;  // among the module's factory registrations
};

struct Discovery
{
	std::vector<unsigned> moduleVersions;  // one per registered module object
	std::vector<Factory> factories;        // in registration order
	std::string error;                     // why the module could not be driven
};

enum class Outcome
{
	pass,
	fail,
	skip,
	warn  // unusual, but harmless in the engines: the run still passes
};

struct Result
{
	std::string check;
	Outcome outcome;
	std::string message;
	double seconds = 0;
};

struct Throughput
{
	unsigned length;
	double encryptMBps;  // separate buffers: the engine's page write
	double decryptMBps;  // in place: the engine's page read
};

struct PluginReport
{
	std::string name;
	unsigned instanceVersion = 0;
	std::string engineVersion;  // the engine's own version, when --engine ran in one
	std::vector<Result> results;
	std::vector<Throughput> throughput;
};

}  // namespace check
