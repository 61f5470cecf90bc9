// Runs a check's piece on POSIX: forked, the job runs in the child, which
// reports on a pipe; another pipe takes what it writes on its standard
// output and error.
#include "isolation/Isolated.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "isolation/Child.h"
#include "isolation/SystemCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace check
{

using namespace child;

void rememberCommandLine(int, char**) {}

void runChildOnStdout(const std::string& job, const JobRunner& run)
{
	child::run(decodeLine(job), STDOUT_FILENO, run);
}

namespace
{

// Reads what is there without waiting: false at the end of the pipe.
bool readSome(int fd, char* buffer, std::size_t size, const std::function<void(const char*, std::size_t)>& take)
{
	for (std::size_t total = 0; total < (1u << 20);)  // a child that writes without end still lets the loop go on
	{
		const ssize_t n = read(fd, buffer, size);
		if (n > 0)
		{
			take(buffer, static_cast<std::size_t>(n));
			total += static_cast<std::size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			sys::fail("cannot read from a child process");
		return n < 0;
	}
	return true;
}

// Whether the child has exited; it stays to be waited for.
bool hasExited(pid_t pid)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A descriptor that polls readable when the child exits (Linux 5.3 and
// later), or -1: then its exit is looked for every few milliseconds.
int exitDescriptor(pid_t pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
	(void)pid;
	return -1;
#endif
}

}  // namespace

ChildOutcome runIsolated(const ReportLine& job, const JobRunner& run, std::chrono::milliseconds limit,
						 std::chrono::milliseconds quiet)
{
	// One pipe for the report, one for what the child writes on its standard
	// output and error.
	int fds[2], outFds[2] = {-1, -1};
	if (sys::injected("pipe"))
		errno = EMFILE;
	if (sys::injected("pipe") || pipe(fds) != 0)
		sys::fail("cannot make a pipe to a child process (pipe)");
	if (pipe(outFds) != 0)
	{
		const int why = errno;
		close(fds[0]);
		close(fds[1]);
		errno = why;
		sys::fail("cannot make a pipe to a child process (pipe)");
	}
	std::fflush(stdout);
	std::fflush(stderr);
	const auto started = Clock::now();
#ifdef __linux__
	const pid_t parent = getpid();  // the child checks it outlived no checker
#endif
	pid_t pid = -1;
	if (sys::injected("fork"))
		errno = EAGAIN;
	else
		pid = fork();
	if (pid < 0)
	{
		const int why = errno;
		for (int fd : {fds[0], fds[1], outFds[0], outFds[1]})
			close(fd);
		errno = why;
		sys::fail("cannot start a child process (fork)");
	}
	if (pid == 0)
	{
		// A process group of its own, so that whatever the module starts is
		// ended with it; and the child ends if the checker does.
		setpgid(0, 0);
#ifdef __linux__
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(72);
#endif
		close(fds[0]);
		close(outFds[0]);
		dup2(outFds[1], STDOUT_FILENO);
		dup2(outFds[1], STDERR_FILENO);
		close(outFds[1]);
		child::run(job, fds[1], run);
	}
	setpgid(pid, pid);  // as the child does, whichever runs first
	close(fds[1]);
	close(outFds[1]);
	for (int fd : {fds[0], outFds[0]})
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

	ChildOutcome outcome;
	Output output;
	std::string pending;
	std::vector<char> buffer(65536);
	const auto fromReport = [&](const char* p, std::size_t n) {
		pending.append(p, n);
		takeAll(outcome, pending);
	};
	const auto fromOutput = [&](const char* p, std::size_t n) { output.add(p, n); };
	bool reportOpen = true, outputOpen = true;
	const int exited = exitDescriptor(pid);
	const auto slice = std::chrono::milliseconds(exited >= 0 ? 1000 : 5);
	const auto deadline = started + limit;
	auto heard = started;
	bool late = false, silent = false;
	// Until the child exits or reaches a bound. The pipes are not waited on to
	// close: a process the module started may hold them open.
	for (;;)
	{
		const auto now = Clock::now();
		late = now >= deadline;
		silent = !late && quiet != std::chrono::milliseconds::max() && now >= heard + quiet;
		if (late || silent || hasExited(pid))
			break;
		auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), slice);
		if (quiet != std::chrono::milliseconds::max())
			left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(heard + quiet - now));
		pollfd ready[3] = {{reportOpen ? fds[0] : -1, POLLIN, 0},
						   {outputOpen ? outFds[0] : -1, POLLIN, 0},
						   {exited, POLLIN, 0}};
		const int polled = poll(ready, 3, static_cast<int>(std::max<long long>(left.count(), 0)));
		if (polled < 0 && errno != EINTR)
			sys::fail("cannot wait for a child process (poll)");
		if (polled <= 0)
			continue;
		if (ready[0].revents)
		{
			heard = Clock::now();
			if (!readSome(fds[0], buffer.data(), buffer.size(), fromReport))
				reportOpen = false;
		}
		if (ready[1].revents && !readSome(outFds[0], buffer.data(), buffer.size(), fromOutput))
			outputOpen = false;
	}
	// Whatever the child started ends with it (and so does the child, at a bound).
	kill(-pid, SIGKILL);
	if (late || silent)
		kill(pid, SIGKILL);
	int status = 0;
	pid_t waited;
	if (sys::injected("waitpid"))
	{
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		errno = ECHILD;
		waited = -1;
	}
	else
		while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
		{
		}
	const int why = errno;
	// What is left in the pipes: the report's last lines, the child's last words.
	if (reportOpen)
		readSome(fds[0], buffer.data(), buffer.size(), fromReport);
	if (outputOpen)
		readSome(outFds[0], buffer.data(), buffer.size(), fromOutput);
	for (int fd : {fds[0], outFds[0], exited})
		if (fd >= 0)
			close(fd);
	show(job, output);
	errno = why;
	if (waited < 0)
		sys::fail("cannot learn how a child process ended (waitpid)");
	outcome.seconds = since(started);
	if (killed(outcome, late, silent, limit, quiet))
		return outcome;
	if (WIFSIGNALED(status))
		outcome.death = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
						strsignal(WTERMSIG(status)) + ")";
	else
		exitedWith(outcome, static_cast<unsigned long>(WEXITSTATUS(status)));
	return outcome;
}

}  // namespace check
