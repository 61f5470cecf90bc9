// Runs one piece of a check in a child process, so that a module that
// crashes, aborts, hangs or trips a sanitizer fails that check instead of
// taking the checker down. The child reports through a pipe in one line
// format: a kind, then fields, separated by tabs, with tab, newline and
// backslash escaped. A piece is named by a job in the same format, which a
// JobRunner runs: POSIX forks and runs it in the child; Windows starts the
// checker again with the same options and --job JOB.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace check
{

struct ReportLine
{
	std::string kind;
	std::vector<std::string> fields;

	// Field `i`, or "" where the line has fewer.
	const std::string& field(std::size_t i) const;
};

// One line of the format, without its newline; and back.
std::string encodeLine(const ReportLine& line);
ReportLine decodeLine(const std::string& text);

// What the child side writes.
class Reporter
{
public:
	explicit Reporter(int fd) : fd_(fd) {}
	void send(const std::string& kind, const std::vector<std::string>& fields) const;
	// Names the call about to be made, for the report if the child dies in it.
	void calling(const std::string& what) const { send("op", {what}); }

private:
	int fd_;
};

// How a child ended.
enum class Ending
{
	finished,  // exited 0
	late,      // killed when its time was up
	silent,    // killed when it had said nothing for too long
	died       // ended otherwise: a signal, an exception code, an exit status
};

struct ChildOutcome
{
	std::vector<ReportLine> lines;  // every line but "op", "escaped" and "end"
	std::string lastCall;           // the last "op" line
	std::string escaped;            // what an uncaught exception said
	bool ended = false;             // the job ran to its end ("end")
	Ending ending = Ending::died;
	std::string death;  // how it ended, in words, unless it finished
	double seconds = 0;  // how long it ran

	bool finished() const { return ending == Ending::finished; }
	const ReportLine* first(const std::string& kind) const;
};

// Runs a job in the process it is called in, reporting to `out`.
using JobRunner = std::function<void(const ReportLine& job, const Reporter& out)>;

// Runs `job` in a child (POSIX: `run` in a fork; Windows: the checker started
// again with --job); one that has not finished after `limit`, or (when
// `quiet` is given) has said nothing for that long, is killed, and its
// outcome says so. A child that exits before its job's end, with any status,
// has died. What the child writes to its standard output and error (the
// plug-in's own words, a sanitizer's report) never reaches the report: it is
// shown on standard error afterwards, labelled, at most 64 KiB of it. POSIX:
// whatever the child started is ended with it. Throws CannotRun
// (SystemCalls.h) when no child can be started or heard.
ChildOutcome runIsolated(const ReportLine& job, const JobRunner& run, std::chrono::milliseconds limit,
						 std::chrono::milliseconds quiet = std::chrono::milliseconds::max());

// The child's side of a checker started with --job: runs `job` with its
// report on standard output, then exits.
[[noreturn]] void runChildOnStdout(const std::string& job, const JobRunner& run);

// The checker's own command line, which a Windows child is started with.
void rememberCommandLine(int argc, char** argv);

}  // namespace check
