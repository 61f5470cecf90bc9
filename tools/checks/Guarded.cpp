/*
 * Allocates page-sized memory that can be made inaccessible, builds buffers with one such sealed
 * page on each side, and runs a call with those pages armed so that touching one is reported
 * instead of crashing. Pages owns the mapping. Guarded holds a Pages of its rounded length plus
 * one page per side, seals both end pages and places its buffer either just after the front guard
 * or flush against the rear one. touchesGuard joins the fences of two Guarded buffers and passes
 * them to runFenced. On POSIX, runFenced installs a SIGSEGV/SIGBUS handler that jumps back out of
 * the call when the faulting address lies in an armed fence. The armed fences and the jump buffer
 * are file-level state, so only one fenced call may run at a time.
 */
#include "checks/Guarded.h"

#include <csetjmp>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace check
{

namespace
{

std::size_t pageSize()
{
#ifdef _WIN32
	SYSTEM_INFO info;
	GetSystemInfo(&info);
	return info.dwPageSize;
#else
	return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

std::size_t roundUp(std::size_t bytes)
{
	const std::size_t page = pageSize();
	// Rounds up to whole pages: with 4096-byte pages, 5000 bytes give (5000+4095)/4096*4096 =
	// 8192, and 4096 stays 4096.
	return (bytes + page - 1) / page * page;
}

}  // namespace

// A request of zero bytes is treated as one, so the mapping is never empty, and the size is always
// a page multiple, which seal needs because protection applies to whole pages.
Pages::Pages(std::size_t bytes) : size_(roundUp(bytes ? bytes : 1))
{
#ifdef _WIN32
	base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
	if (!base_)
		throw std::runtime_error("VirtualAlloc of sealable pages failed");
#else
	void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		throw std::runtime_error("mmap of sealable pages failed");
	base_ = static_cast<std::uint8_t*>(m);
#endif
}

Pages::~Pages()
{
#ifdef _WIN32
	VirtualFree(base_, 0, MEM_RELEASE);
#else
	munmap(base_, size_);
#endif
}

void Pages::seal(std::size_t offset, std::size_t bytes)
{
#ifdef _WIN32
	DWORD before = 0;
	VirtualProtect(base_ + offset, bytes, PAGE_NOACCESS, &before);
#else
	mprotect(base_ + offset, bytes, PROT_NONE);
#endif
}

Guarded::Guarded(unsigned length, bool againstEnd)
	: page_(pageSize()), pages_(roundUp(length) + 2 * page_), length_(length)
{
	pages_.seal(0, page_);
	pages_.seal(pages_.size() - page_, page_);
	// With againstEnd, the buffer's last byte sits just before the rear guard, so a one-byte
	// overrun faults at once; otherwise its first byte follows the front guard. For example,
	// length 100 with 4096-byte pages gives pages_ of 12288 bytes and p_ at offset 12288-4096-100
	// = 8092.
	p_ = againstEnd ? pages_.data() + pages_.size() - page_ - length : pages_.data() + page_;
}

std::vector<Fence> Guarded::fences() const
{
	return {{pages_.data(), pages_.data() + page_}, {pages_.data() + pages_.size() - page_, pages_.data() + pages_.size()}};
}

long long Guarded::distance(const std::uint8_t* address) const
{
	const std::vector<Fence> f = fences();
	if (address >= f[0].begin && address < f[0].end)
		return address - p_;  // negative
	if (address >= f[1].begin && address < f[1].end)
		return address - (p_ + length_) + 1;
	return 0;
}

#if defined(_WIN32) || defined(__SANITIZE_THREAD__)

// Nothing is caught here: no handler on Windows; and ThreadSanitizer takes
// the jump out of a fault for a call still inside a signal handler.
Stray runFenced(const std::vector<Fence>&, const std::function<void()>& call)
{
	call();
	return {};
}

#else

namespace
{

// The armed fences, and where a touch returns to. Calls are fenced on one
// thread at a time.
const std::vector<Fence>* armed = nullptr;
sigjmp_buf touched;
volatile int touchedFence = -1;
const std::uint8_t* volatile touchedAddress = nullptr;
volatile int touchedWrite = -1;

void onFault(int, siginfo_t* info, void* context)
{
	const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
	int hit = -1;
	for (std::size_t i = 0; armed && i < armed->size() && hit < 0; ++i)
		if (at >= (*armed)[i].begin && at < (*armed)[i].end)
			hit = static_cast<int>(i);
	if (hit < 0)
	{
		// An address outside every fence is not caught: restoring the default actions and
		// returning lets the instruction fault again with no handler installed.
		signal(SIGSEGV, SIG_DFL);
		signal(SIGBUS, SIG_DFL);
		return;  // the access faults again, without this handler
	}
	touchedFence = hit;
	touchedAddress = at;
#if defined(__x86_64__) && defined(__linux__)
	// On x86-64 Linux, bit 1 of the page-fault error code marks a write.
	touchedWrite = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
	(void)context;
	touchedWrite = -1;
#endif
	siglongjmp(touched, 1);
}

}  // namespace

Stray runFenced(const std::vector<Fence>& fences, const std::function<void()>& call)
{
	struct sigaction fault = {}, segv = {}, bus = {};
	fault.sa_sigaction = onFault;
	// SA_SIGINFO is what gives the handler si_addr and the machine context it reads.
	fault.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&fault.sa_mask);
	// The fences are published before the handlers go in, so a fault arriving at once already
	// finds them.
	armed = &fences;
	sigaction(SIGSEGV, &fault, &segv);
	sigaction(SIGBUS, &fault, &bus);
	struct Disarm
	{
		struct sigaction &segv, &bus;
		~Disarm()
		{
			sigaction(SIGSEGV, &segv, nullptr);
			sigaction(SIGBUS, &bus, nullptr);
			armed = nullptr;
		}
	} disarm{segv, bus};  // also when an exception leaves the call
	// The second argument 1 saves the signal mask, so the jump out of the handler restores it and
	// a later touch is caught again.
	if (sigsetjmp(touched, 1) == 0)
	{
		call();
		return {};
	}
	return {touchedFence, touchedAddress, touchedWrite};
}

#endif

bool touchesGuard(const Guarded& a, const Guarded& b, const std::function<void()>& call, Stray* stray)
{
	std::vector<Fence> fences = a.fences();
	for (const Fence& f : b.fences())
		fences.push_back(f);
	const Stray s = runFenced(fences, call);
	if (stray)
		*stray = s;
	return s.fence >= 0;
}

}  // namespace check
