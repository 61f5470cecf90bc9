// Transforms stay within their buffers. The engine's page cache keeps each
// page in a page-aligned buffer, the body (what the plug-in gets) 16 bytes
// in and ending where the page ends, the next page right after it; the key
// check and the header go through small buffers of their own. A byte read or
// written outside [p, p + length) is another page's, or the allocator's.
// Every buffer here has a page no access is allowed to on either side, and
// is placed once against each: the first stray access is caught at the call
// that made it, with its buffer, direction and distance.
#include <csetjmp>
#include <cstring>
#include <functional>

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include "FakeConfig.h"
#include "RandomBytes.h"
#include "checks/Guarded.h"
#include "checks/Session.h"

namespace check
{

#ifdef _WIN32

Guarded::Guarded(unsigned length, bool) : memory_(length) {}
Guarded::~Guarded() = default;
std::uint8_t* Guarded::data() const { return const_cast<std::uint8_t*>(memory_.data()); }
long long Guarded::distance(const std::uint8_t*) const { return 0; }
bool touchesGuard(const Guarded&, const Guarded&, const std::function<void()>& call)
{
	call();
	return false;
}

std::string checkBounds(Session&, const Options&)
{
	throw Skipped("checked on Linux and other POSIX systems only (guard pages and the fault they raise)");
}

#else

Guarded::Guarded(unsigned length, bool againstEnd)
{
	page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	data_ = (length + page_ - 1) / page_ * page_;
	size_ = data_ + 2 * page_;
	void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		throw std::runtime_error("mmap of a guarded buffer failed");
	base_ = static_cast<std::uint8_t*>(m);
	mprotect(base_, page_, PROT_NONE);
	mprotect(base_ + page_ + data_, page_, PROT_NONE);
	p_ = againstEnd ? base_ + page_ + data_ - length : base_ + page_;
	length_ = length;
}

Guarded::~Guarded()
{
	munmap(base_, size_);
}

std::uint8_t* Guarded::data() const
{
	return p_;
}

long long Guarded::distance(const std::uint8_t* address) const
{
	if (address >= base_ && address < base_ + page_)
		return address - p_;  // negative
	if (address >= base_ + page_ + data_ && address < base_ + size_)
		return address - (p_ + length_) + 1;
	return 0;
}

namespace
{

// The fault a guard raised: where, and whether it was a write. A fault
// elsewhere is not this check's to explain: it ends the process as it would
// have, and the call it died in is reported.
const Guarded* guards[2] = {};
sigjmp_buf strayReturn;
volatile std::uintptr_t strayAddress;
volatile int strayWrite;  // 1 write, 0 read, -1 not known here

void onStray(int, siginfo_t* info, void* context)
{
	const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
	if (!(guards[0] && guards[0]->distance(at)) && !(guards[1] && guards[1]->distance(at)))
	{
		signal(SIGSEGV, SIG_DFL);
		signal(SIGBUS, SIG_DFL);
		return;  // the access faults again, without this handler
	}
	strayAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__) && defined(__linux__)
	strayWrite = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
	(void)context;
	strayWrite = -1;
#endif
	siglongjmp(strayReturn, 1);
}

std::string describeStray(long long distance, const char* buffer)
{
	const char* how = strayWrite == 1 ? "wrote" : strayWrite == 0 ? "read" : "read or wrote";
	if (distance < 0)
		return std::string(how) + " " + std::to_string(-distance) + " byte(s) before its " + buffer;
	return std::string(how) + " the byte " + std::to_string(distance) + " past the end of its " + buffer;
}

}  // namespace

bool touchesGuard(const Guarded& a, const Guarded& b, const std::function<void()>& call)
{
	struct sigaction stray = {}, segv = {}, bus = {};
	stray.sa_sigaction = onStray;
	stray.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&stray.sa_mask);
	guards[0] = &a;
	guards[1] = &b;
	sigaction(SIGSEGV, &stray, &segv);
	sigaction(SIGBUS, &stray, &bus);
	struct Disarm
	{
		struct sigaction &segv, &bus;
		~Disarm()
		{
			sigaction(SIGSEGV, &segv, nullptr);
			sigaction(SIGBUS, &bus, nullptr);
			guards[0] = guards[1] = nullptr;
		}
	} disarm{segv, bus};  // also when an exception leaves the call
	const bool strayed = sigsetjmp(strayReturn, 1) != 0;
	if (!strayed)
		call();
	return strayed;
}


std::string checkBounds(Session& s, const Options& o)
{
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* p = s.create(config);
	standin::FakeCryptInfo info(databasePath);
	standin::HostStatus status;
	Firebird::IKeyHolderPlugin* sources[] = {s.keyHolder()};
	// An exception out of a call is the exceptions check's to report.
	std::string calling = "setInfo";
	const auto owned = [&](const std::function<void()>& call)
	{
		try
		{
			call();
		}
		catch (...)
		{
			throw Skipped("an exception escaped from " + calling + " (exceptions says more)");
		}
	};
	s.out.calling(calling);
	owned([&] { p->setInfo(&status, &info); });
	s.out.calling(calling = "setKey");
	owned([&] { p->setKey(&status, 1, sources, s.keyName()); });
	if (!status.isClean())
	{
		s.release(p);
		throw Skipped("setInfo or setKey failed (setInfo and key-holders say why)");
	}
	unsigned calls = 0;
	for (const unsigned n : engineLengths(o))
		for (const bool againstEnd : {true, false})
			for (const bool isEncrypt : {true, false})
			{
				// encrypt into a separate buffer, decrypt in place, as the engine does.
				const std::string what = std::string(isEncrypt ? "encrypt" : "decrypt in place") + " of " +
										 std::to_string(n) + " bytes";
				Guarded from(n, againstEnd), to(n, againstEnd);
				const Bytes x = standin::randomBytes(n, n + 3);
				std::memcpy(from.data(), x.data(), n);
				s.out.calling(calling = what);
				++calls;
				bool strayed = false;
				owned([&] {
					strayed = touchesGuard(from, to, [&] {
						if (isEncrypt)
							p->encrypt(&status, n, from.data(), to.data());
						else
							p->decrypt(&status, n, from.data(), from.data());
					});
				});
				if (!strayed)
					continue;
				const auto* at = reinterpret_cast<const std::uint8_t*>(strayAddress);
				const long long inSource = from.distance(at), inDestination = to.distance(at);
				const std::string where = inSource ? describeStray(inSource, isEncrypt ? "source" : "buffer")
												   : describeStray(inDestination, "destination");
				throw Failure(what + " " + where + " (the buffer " +
							  (againstEnd ? "ending where a page ends, as a page body does" : "starting a page") +
							  "): the engine passes [p, p + length) and keeps the next page, or its allocator's "
							  "records, right beside it; fix: read and write only the length passed");
			}
	s.release(p);
	return std::to_string(calls) + " calls at " + joined(engineLengths(o)) +
		   " bytes, each buffer against a guard page after it and before it, stayed within their buffers";
}

#endif

}  // namespace check
