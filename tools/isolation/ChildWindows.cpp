// Runs a check's piece on Windows: the checker starts itself again with
// --job JOB, and the child reports on its standard output; its standard
// error goes to a file of its own, read after it ends.
#include "isolation/Isolated.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "isolation/Child.h"
#include "isolation/SystemCalls.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace check
{

using namespace child;

namespace
{

std::wstring commandLine;

// An argument quoted the way CommandLineToArgvW and the C runtime read it.
std::wstring quoted(const std::wstring& arg)
{
	std::wstring out = L"\"";
	std::size_t slashes = 0;
	for (wchar_t c : arg)
	{
		if (c == L'\\')
			++slashes;
		else
		{
			out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
			slashes = 0;
		}
		out += c;
	}
	out.append(2 * slashes, L'\\');
	return out + L"\"";
}

std::wstring widened(const std::string& s)
{
	return std::wstring(s.begin(), s.end());
}

// How a child ended, in the words a POSIX signal gets.
std::string exitWords(DWORD code)
{
	char hex[16];
	std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
	switch (code)
	{
	case 0xC0000005:
		return std::string("crashed with an access violation (exception ") + hex + ")";
	case 0xC00000FD:
		return std::string("crashed with a stack overflow (exception ") + hex + ")";
	case 0xC0000409:
		return std::string("was stopped by a stack buffer overrun check (exception ") + hex + ")";
	case 3:
		return "aborted (exit code 3)";
	default:
		return code >= 0xC0000000 ? std::string("crashed with exception ") + hex
								  : "exited with status " + std::to_string(code);
	}
}

// libstdc++'s default terminate handler writes what() to stderr before it aborts.
std::string terminateMessage(const std::string& stderrText)
{
	const std::size_t at = stderrText.find("what():  ");
	if (at == std::string::npos)
		return stderrText.find("terminate called") != std::string::npos ? "an exception of unknown type" : "";
	const std::size_t from = at + 9;
	return stderrText.substr(from, stderrText.find_first_of("\r\n", from) - from);
}

// What a child wrote to a file (Output); the file is deleted.
Output readAndRemove(const std::filesystem::path& path)
{
	Output out;
	if (FILE* f = _wfopen(path.wstring().c_str(), L"rb"))
	{
		char buffer[65536];
		for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
			out.add(buffer, n);
		std::fclose(f);
	}
	DeleteFileW(path.wstring().c_str());
	return out;
}

// CreateProcess, tried again (three times in all) when the child died while
// starting. Under Wine a new process now and then ends before it has run any
// code of its own, and CreateProcess then fails with ERROR_INTERNAL_ERROR
// (seen once in 22 runs of the checker's tests under Wine on a loaded
// machine, with one Wine server for the whole run); nothing of the job has
// run then, so starting it again is safe.
bool startChild(std::wstring& line, STARTUPINFOW& start, HANDLE errFile, PROCESS_INFORMATION& child)
{
	for (int attempt = 1;; ++attempt)
	{
		if (sys::injected("CreateProcess"))
			SetLastError(ERROR_INTERNAL_ERROR);
		else if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
								&child))
			return true;
		const DWORD why = GetLastError();
		if (why != ERROR_INTERNAL_ERROR || attempt == 3)
			return false;
		SetFilePointer(errFile, 0, nullptr, FILE_BEGIN);  // what the dead child said goes
		SetEndOfFile(errFile);
		Sleep(100 * attempt);
	}
}

// Handles closed however the function that owns them leaves.
struct Handle
{
	HANDLE h = nullptr;
	~Handle()
	{
		if (h && h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	}
	void close()
	{
		if (h && h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
		h = nullptr;
	}
};

}  // namespace

void rememberCommandLine(int, char**)
{
	commandLine = GetCommandLineW();
}

void runChildOnStdout(const std::string& job, const JobRunner& run)
{
	// The report keeps standard output's pipe for itself; what the plug-in
	// writes to standard output goes where standard error goes.
	const int report = _dup(_fileno(stdout));
	_setmode(report, _O_BINARY);  // the report's lines end in \n alone
	std::fflush(stdout);
	_dup2(_fileno(stderr), _fileno(stdout));
	SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
	child::run(decodeLine(job), report, run);
}

ChildOutcome runIsolated(const ReportLine& job, const JobRunner&, std::chrono::milliseconds limit,
						 std::chrono::milliseconds quiet)
{
	SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
	Handle readEnd, writeEnd;
	if (sys::injected("CreatePipe"))
	{
		SetLastError(ERROR_NOT_ENOUGH_MEMORY);
		sys::fail("cannot make a pipe to a child process (CreatePipe)");
	}
	if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0))
		sys::fail("cannot make a pipe to a child process (CreatePipe)");
	SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
	// The child's standard error goes to a file of its own, read after it ends.
	const std::filesystem::path errPath =
		std::filesystem::temp_directory_path() /
		("fbcrypt-check-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) + ".err");
	Handle errFile;
	errFile.h = CreateFileW(errPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
							CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
	if (errFile.h == INVALID_HANDLE_VALUE)
		sys::fail("cannot make " + errPath.string());

	STARTUPINFOW start = {};
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	start.hStdOutput = writeEnd.h;
	start.hStdError = errFile.h;
	std::wstring line = commandLine + L" --job " + quoted(widened(encodeLine(job)));
	PROCESS_INFORMATION child = {};
	const auto started = Clock::now();
	if (!startChild(line, start, errFile.h, child))
	{
		// What a child that died while starting wrote, for the message.
		const DWORD why = GetLastError();
		errFile.close();
		const std::string said = readAndRemove(errPath).text;
		SetLastError(why);
		sys::fail("cannot start a child process (CreateProcess)" + (said.empty() ? "" : " [" + said + "]"));
	}
	Handle process{child.hProcess};
	CloseHandle(child.hThread);
	writeEnd.close();
	errFile.close();

	// A thread reads the report; the parent waits for the child, bounded.
	ChildOutcome outcome;
	std::string pending;
	struct Reading
	{
		HANDLE pipe;
		std::string* pending;
		CRITICAL_SECTION lock;
		ULONGLONG heard;  // GetTickCount64 of the last bytes read
	} reading{readEnd.h, &pending, {}, GetTickCount64()};
	InitializeCriticalSection(&reading.lock);
	Handle reader;
	reader.h = CreateThread(
		nullptr, 0,
		[](void* p) -> DWORD
		{
			auto* r = static_cast<Reading*>(p);
			char buffer[4096];
			DWORD n = 0;
			while (ReadFile(r->pipe, buffer, sizeof buffer, &n, nullptr) && n)
			{
				EnterCriticalSection(&r->lock);
				r->pending->append(buffer, n);
				r->heard = GetTickCount64();
				LeaveCriticalSection(&r->lock);
			}
			return 0;
		},
		&reading, 0, nullptr);
	if (!reader.h)
	{
		TerminateProcess(process.h, 1);
		sys::fail("cannot start a thread to read a child process");
	}
	// Waited in slices, so that a child that has gone quiet is seen.
	const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
	bool late = false, silent = false;
	while (WaitForSingleObject(process.h, 200) == WAIT_TIMEOUT)
	{
		EnterCriticalSection(&reading.lock);
		const ULONGLONG heard = reading.heard;
		LeaveCriticalSection(&reading.lock);
		const ULONGLONG now = GetTickCount64();
		late = now >= deadline;
		silent = quiet != std::chrono::milliseconds::max() && now >= heard + static_cast<ULONGLONG>(quiet.count());
		if (late || silent)
		{
			TerminateProcess(process.h, 1);
			WaitForSingleObject(process.h, INFINITE);
			break;
		}
	}
	WaitForSingleObject(reader.h, INFINITE);
	DeleteCriticalSection(&reading.lock);
	DWORD code = 0;
	GetExitCodeProcess(process.h, &code);
	outcome.seconds = since(started);
	takeAll(outcome, pending);

	const Output output = readAndRemove(errPath);
	show(job, output);

	if (killed(outcome, late, silent, limit, quiet))
		return outcome;
	if (code == 0 || code == lostPipeStatus)
		exitedWith(outcome, code);
	else
	{
		outcome.death = exitWords(code);
		if (outcome.escaped.empty())
			outcome.escaped = terminateMessage(output.text);
	}
	return outcome;
}

}  // namespace check
