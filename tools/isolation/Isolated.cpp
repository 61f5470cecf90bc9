/*
 * Holds the report line format and both sides of a child run. In the child, run installs a
 * terminate handler, runs the job with a Reporter on the given descriptor, sends "end" and exits
 * with a fixed status: 0 after "end", 70 from the terminate handler, 71 from an exception caught
 * in run, 73 when the pipe is lost. In the parent, takeAll cuts the received bytes into lines,
 * take files "op", "escaped" and "end" into their ChildOutcome fields, and killed and exitedWith
 * put how the child ended into words. run and the terminate handler share activeReporter, so run
 * sets it before the job starts.
 */
#include "isolation/Isolated.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "isolation/Child.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace check
{

// ---- The line format, both sides, every platform ---------------------------

const std::string& ReportLine::field(std::size_t i) const
{
	// Static, so the returned reference stays valid after the call.
	static const std::string none;
	return i < fields.size() ? fields[i] : none;
}

namespace
{

void escapeInto(std::string& out, const std::string& text)
{
	for (char c : text)
		switch (c)
		{
		case '\\':
			out += "\\\\";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		default:
			out += c;
		}
}

}  // namespace

std::string encodeLine(const ReportLine& line)
{
	std::string out;
	escapeInto(out, line.kind);
	for (const std::string& f : line.fields)
	{
		out += '\t';
		escapeInto(out, f);
	}
	return out;
}

ReportLine decodeLine(const std::string& text)
{
	// Starts with one part, so even empty text decodes to a kind: "" gives kind "" and no fields.
	std::vector<std::string> parts(1);
	for (std::size_t i = 0; i < text.size(); ++i)
	{
		const char c = text[i];
		if (c == '\t')
			parts.emplace_back();
		else if (c == '\\' && i + 1 < text.size())
		{
			const char e = text[++i];
			parts.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
		}
		else
			parts.back() += c;
	}
	ReportLine line{parts.front(), {}};
	line.fields.assign(parts.begin() + 1, parts.end());
	return line;
}

const ReportLine* ChildOutcome::first(const std::string& kind) const
{
	for (const ReportLine& l : lines)
		if (l.kind == kind)
			return &l;
	return nullptr;
}

namespace
{

const Reporter* activeReporter = nullptr;

// An exception that reaches a noexcept boundary inside the module ends the
// process through std::terminate: say what it was before dying. (A module
// with a C++ runtime of its own, as a statically linked DLL has, calls its
// own terminate; the parent then reads the runtime's own words.)
[[noreturn]] void reportTermination()
{
	// Stays as it is when terminate was called with no exception in flight, since
	// current_exception is then null.
	std::string what = "an exception of unknown type";
	if (std::exception_ptr e = std::current_exception())
	{
		try
		{
			std::rethrow_exception(e);
		}
		catch (const std::exception& x)
		{
			what = x.what();
		}
		catch (...)
		{
		}
	}
	if (activeReporter)
		activeReporter->send("escaped", {what});
	// _exit skips destructors and atexit handlers, and 70 sets this apart from the 71 of run's own
	// catches.
	_exit(70);
}

void take(ChildOutcome& outcome, const std::string& text)
{
	ReportLine line = decodeLine(text);
	// A later "op" or "escaped" replaces an earlier one, so only the last of each is kept.
	if (line.kind == "op")
		outcome.lastCall = line.field(0);
	else if (line.kind == "escaped")
		outcome.escaped = line.field(0);
	else if (line.kind == "end")
		outcome.ended = true;
	else
		outcome.lines.push_back(std::move(line));
}

std::string lateDeath(std::chrono::milliseconds limit)
{
	// Rounds up to whole seconds: 1500 ms gives 2 s, 1000 ms gives 1 s.
	return "did not finish within " + std::to_string((limit.count() + 999) / 1000) + " s and was killed";
}

std::string quietDeath(std::chrono::milliseconds quiet)
{
	return "made no progress for " + std::to_string((quiet.count() + 999) / 1000) + " s and was killed";
}

}  // namespace

void Reporter::send(const std::string& kind, const std::vector<std::string>& fields) const
{
	const std::string out = encodeLine({kind, fields}) + "\n";
	for (std::size_t done = 0; done < out.size();)
	{
		// Loops because a write may take only part of the line. The unsigned count fits both POSIX
		// write and the CRT's _write.
		const auto n = write(fd_, out.data() + done, static_cast<unsigned>(out.size() - done));
		if (n < 0 && errno == EINTR)
			continue;
		// A failed or zero write ends the child with lostPipeStatus, which exitedWith puts into
		// words.
		if (n <= 0)
			_exit(child::lostPipeStatus);
		done += static_cast<std::size_t>(n);
	}
}

namespace child
{

void takeAll(ChildOutcome& outcome, std::string& pending)
{
	// Only whole lines are taken: "a\nb\nc" gives "a" and "b" and leaves "c" for the next bytes.
	for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
		take(outcome, pending.substr(0, eol));
}

bool killed(ChildOutcome& outcome, bool late, bool silent, std::chrono::milliseconds limit,
			std::chrono::milliseconds quiet)
{
	if (late || silent)
	{
		// When both are set, late wins.
		outcome.ending = late ? Ending::late : Ending::silent;
		outcome.death = late ? lateDeath(limit) : quietDeath(quiet);
	}
	return late || silent;
}

void exitedWith(ChildOutcome& outcome, unsigned long status)
{
	// Status 0 counts as finished only after an "end" line; without one the child has died.
	if (status == 0 && outcome.ended)
		outcome.ending = Ending::finished;
	else if (status == 0)
		outcome.death = "exited with status 0 before its work was done";
	else if (status == lostPipeStatus)
		outcome.death = "lost the pipe it reports through (a descriptor closed under it)";
	else
		outcome.death = "exited with status " + std::to_string(status) +
						(status == 66 ? " (a sanitizer report is above)" : "");
}

void show(const ReportLine& job, const Output& out)
{
	// Shared by every call in the process: 256 KiB in all. Example: 100000 bytes written, 65536
	// kept, the whole budget left: the header says "the first 65536:" and the budget drops to
	// 196608.
	static std::size_t budget = 4 * Output::kept;
	if (out.bytes == 0)
		return;
	const std::string during = job.kind == "check" ? "check " + job.field(0)
							   : job.kind == "engine" ? "the engine's steps"
													  : job.kind;
	const std::size_t shown = std::min(out.text.size(), budget);
	budget -= shown;
	std::string text = "--- the plug-in's process wrote " + std::to_string(out.bytes) + " bytes during " + during +
					   (shown == out.bytes ? ":"
						: shown == 0	   ? " (not shown: the run has shown enough of it)"
										   : "; the first " + std::to_string(shown) + ":") +
					   "\n" + out.text.substr(0, shown);
	if (text.back() != '\n')
		text += '\n';
	if (shown > 0)
		text += "--- end of the plug-in's output\n";
	std::fwrite(text.data(), 1, text.size(), stderr);
	std::fflush(stderr);
}

double since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(const ReportLine& job, int fd, const JobRunner& runner)
{
	Reporter reporter(fd);
	// The Reporter lives in this frame, which never returns because each path ends in _exit, so
	// the handler's pointer stays valid.
	activeReporter = &reporter;
	std::set_terminate(reportTermination);
	try
	{
		runner(job, reporter);
		// Sent only when the runner returns normally.
		reporter.send("end", {});
	}
	catch (const std::exception& e)
	{
		reporter.send("escaped", {e.what()});
		_exit(71);
	}
	catch (...)
	{
		reporter.send("escaped", {"an exception of unknown type"});
		_exit(71);
	}
	_exit(0);
}

}  // namespace child

}  // namespace check
