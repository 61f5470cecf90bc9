/*
 * Wraps system calls for the isolation code. injected lets a build with
 * FBCRYPT_CHECK_FAULT_INJECTION make a named call look failed when it is in the comma-separated
 * list in FBCRYPT_CHECK_INJECT. fail throws CannotRun with the text of errno, or of GetLastError
 * on Windows, so callers set that value before calling it. makeTemporaryFolder makes a new folder
 * under the system temporary directory.
 */
#include "isolation/SystemCalls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace check::sys
{

bool injected(const char* call)
{
#ifdef FBCRYPT_CHECK_FAULT_INJECTION
	const char* list = std::getenv("FBCRYPT_CHECK_INJECT");
	std::istringstream in(list ? list : "");
	// Names must match exactly: "pipe,fork" matches "fork" but not "fork " or "for".
	for (std::string name; std::getline(in, name, ',');)
		if (name == call)
			return true;
#else
	(void)call;
#endif
	return false;
}

#ifdef _WIN32

std::string errorText(int code)
{
	char text[512] = "";
	FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0,
				   text, sizeof text, nullptr);
	std::string out = text;
	// Strips the trailing line break, spaces and full stop that system messages end with, so that
	// " (error N)" follows the words directly.
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
		out.pop_back();
	return (out.empty() ? "unknown error" : out) + " (error " + std::to_string(code) + ")";
}

void fail(const std::string& what)
{
	throw CannotRun(what + ": " + errorText(static_cast<int>(GetLastError())));
}

std::filesystem::path makeTemporaryFolder(const std::string& prefix)
{
	if (injected("mkdtemp"))
	{
		SetLastError(ERROR_ACCESS_DENIED);
		fail("cannot make a temporary folder in " + std::filesystem::temp_directory_path().string());
	}
	const std::filesystem::path base = std::filesystem::temp_directory_path();
	// The name is built from the process id and the tick count plus the attempt. Only a name that
	// already exists is tried again, at most 100 times; any other error stops the loop.
	for (unsigned attempt = 0; attempt < 100; ++attempt)
	{
		const std::filesystem::path dir =
			base / (prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount() + attempt));
		if (CreateDirectoryW(dir.wstring().c_str(), nullptr))
			return dir;
		if (GetLastError() != ERROR_ALREADY_EXISTS)
			break;
	}
	// The error reported is the one from the last CreateDirectoryW.
	fail("cannot make a temporary folder in " + base.string());
}

#else

std::string errorText(int code)
{
	return std::strerror(code);
}

void fail(const std::string& what)
{
	throw CannotRun(what + ": " + errorText(errno));
}

std::filesystem::path makeTemporaryFolder(const std::string& prefix)
{
	std::error_code ec;
	// The error_code overload turns a bad temporary directory into a CannotRun that names TMPDIR,
	// rather than a filesystem_error.
	std::filesystem::path base = std::filesystem::temp_directory_path(ec);  // TMPDIR, else /tmp
	if (ec)
	{
		const char* tmpdir = std::getenv("TMPDIR");
		throw CannotRun(std::string("no temporary folder") + (tmpdir ? " (TMPDIR=" + std::string(tmpdir) + ")" : "") + ": " +
						ec.message());
	}
	// mkdtemp overwrites the six X's in place, so the buffer is passed by data() and then returned
	// as the path.
	std::string pattern = (base / (prefix + "XXXXXX")).string();
	if (injected("mkdtemp"))
		errno = EACCES;
	else if (mkdtemp(pattern.data()))
		return pattern;
	fail("cannot make a temporary folder in " + base.string());
}

#endif

}  // namespace check::sys
