// Transforms stay within their buffers. The engine's page cache keeps each
// page in a page-aligned buffer, the body (what the plug-in gets) 16 bytes
// in and ending where the page ends, the next page right after it; the key
// check and the header go through small buffers of their own. A byte read or
// written outside [p, p + length) is another page's, or the allocator's.
// Every buffer here has a page no access is allowed to on either side, and
// is placed once against each: the first stray access is caught at the call
// that made it, with its buffer, direction and distance.
#include <cstring>
#include <functional>

#include "FakeConfig.h"
#include "RandomBytes.h"
#include "checks/Guarded.h"
#include "checks/Session.h"

namespace check
{

#if defined(_WIN32) || defined(__SANITIZE_THREAD__)

std::string checkBounds(Session&, const Options&)
{
	throw Skipped("checked on Linux and other POSIX systems only, and not under ThreadSanitizer (guard pages and the "
				  "fault they raise)");
}

#else

namespace
{

std::string describeStray(const Stray& stray, long long distance, const char* buffer)
{
	if (distance < 0)
		return std::string(stray.how()) + " " + std::to_string(-distance) + " byte(s) before its " + buffer;
	return std::string(stray.how()) + " the byte " + std::to_string(distance) + " past the end of its " + buffer;
}

}  // namespace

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
				Stray stray;
				owned([&] {
					strayed = touchesGuard(from, to, [&] {
						if (isEncrypt)
							p->encrypt(&status, n, from.data(), to.data());
						else
							p->decrypt(&status, n, from.data(), from.data());
					}, &stray);
				});
				if (!strayed)
					continue;
				const long long inSource = from.distance(stray.address), inDestination = to.distance(stray.address);
				const std::string where = inSource ? describeStray(stray, inSource, isEncrypt ? "source" : "buffer")
												   : describeStray(stray, inDestination, "destination");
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
