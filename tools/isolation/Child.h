// What the two ways of running a child (ChildPosix.cpp, ChildWindows.cpp)
// share: the child's side, and how the parent reads what a child said and
// how it ended. Inside isolation/ only.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "isolation/Isolated.h"

namespace check::child
{

// Runs `job` with its report on `fd`, then exits: 0 at the job's end.
[[noreturn]] void run(const ReportLine& job, int fd, const JobRunner& runner);

// The status a child exits with when its report can no longer be written:
// the module closed the descriptor under it.
constexpr int lostPipeStatus = 73;

// Takes the whole lines of `pending` into `outcome`, leaving the rest.
void takeAll(ChildOutcome& outcome, std::string& pending);

// A child killed at one of its bounds: its outcome says which. Whether it was.
bool killed(ChildOutcome& outcome, bool late, bool silent, std::chrono::milliseconds limit,
			std::chrono::milliseconds quiet);

// How a child that exited with `status` ended, in words (none when it finished).
void exitedWith(ChildOutcome& outcome, unsigned long status);

// What a child wrote on its standard output and error: the first 64 KiB,
// and how much in all.
struct Output
{
	static constexpr std::size_t kept = 64 * 1024;
	std::string text;
	unsigned long long bytes = 0;

	void add(const char* p, std::size_t n)
	{
		text.append(p, std::min(n, kept - std::min(kept, text.size())));
		bytes += n;
	}
};

// Shows it on standard error, labelled as the plug-in's and apart from the
// report; 256 KiB of it at most in a run.
void show(const ReportLine& job, const Output& out);

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start);

}  // namespace check::child
