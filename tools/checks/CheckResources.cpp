// Resources per call: a server calls encrypt and decrypt for every page it
// reads or writes, and makes an instance per database (per attachment with
// a key holder), for as long as it runs. Whatever a call keeps, a server
// keeps for ever: after a warm-up, many more calls must add no heap, memory
// mappings, descriptors or threads. Measured from the process's own
// accounts (the allocator's bytes in use, /proc/self), on Linux.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator replaces malloc's, and keeps its own accounts.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__linux__)
#include <malloc.h>
#endif

#include "FakeConfig.h"
#include "FakeCryptInputs.h"
#include "RandomBytes.h"
#include "checks/Session.h"

namespace check
{

#ifdef __linux__

namespace
{

struct Usage
{
	long long heap = 0, mappings = 0, descriptors = 0, threads = 0;
};

long long entries(const char* folder)
{
	std::error_code e;
	long long n = 0;
	for (std::filesystem::directory_iterator i(folder, e), end; !e && i != end; i.increment(e))
		++n;
	return n;
}

Usage usage()
{
	Usage u;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	u.heap = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
	const struct mallinfo2 m = mallinfo2();
	u.heap = static_cast<long long>(m.uordblks + m.hblkhd);
#endif
	std::ifstream maps("/proc/self/maps");
	for (std::string line; std::getline(maps, line);)
		++u.mappings;
	u.descriptors = entries("/proc/self/fd");
	u.threads = entries("/proc/self/task");
	return u;
}

// `work` once per call: a warm-up, then the measured calls, each bounded in
// count and time (a plug-in with a slow key derivation gets fewer).
struct Growth
{
	Usage added;
	long long calls = 0;
};

Growth measure(const std::function<void()>& work, int warmUp, int most)
{
	using Clock = std::chrono::steady_clock;
	const auto run = [&](int count, double seconds)
	{
		const auto start = Clock::now();
		long long done = 0;
		while (done < count && std::chrono::duration<double>(Clock::now() - start).count() < seconds)
		{
			work();
			++done;
		}
		return done;
	};
	run(warmUp, 1.0);
	const Usage before = usage();
	Growth g;
	g.calls = run(most, 3.0);
	const Usage after = usage();
	g.added = {after.heap - before.heap, after.mappings - before.mappings, after.descriptors - before.descriptors,
			   after.threads - before.threads};
	return g;
}

// What grew, per call, or "" when nothing did beyond noise: a call that keeps
// a few bytes shows as its allocator's chunk every time.
std::string grown(const Growth& g)
{
	const auto per = [&](long long n, const char* what)
	{
		const double each = static_cast<double>(n) / static_cast<double>(g.calls);
		char text[96];
		std::snprintf(text, sizeof text, "%lld %s (%.2f per call)", n, what, each);
		return std::string(text);
	};
	std::string out;
	const auto add = [&](bool grew, const std::string& what) { out += grew ? (out.empty() ? "" : ", ") + what : ""; };
	add(g.added.heap >= 8192 && g.added.heap >= 16 * g.calls, per(g.added.heap, "bytes of heap"));
	add(g.added.mappings >= 4 && g.added.mappings * 10 >= g.calls, per(g.added.mappings, "memory mappings"));
	add(g.added.descriptors >= 4 && g.added.descriptors * 10 >= g.calls, per(g.added.descriptors, "descriptors"));
	add(g.added.threads >= 2 && g.added.threads * 10 >= g.calls, per(g.added.threads, "threads"));
	return out;
}

}  // namespace

#endif

std::string checkResources(Session& s, const Options& o)
{
#ifndef __linux__
	(void)s;
	(void)o;
	throw Skipped("measured on Linux only (the process's accounts under /proc)");
#else
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* p = s.createKeyed(config);
	const unsigned n = o.pageSizes.front() - pageHeader;
	const Bytes x = standin::randomBytes(n, 31);
	Bytes y(n), z(n);
	standin::HostStatus status;
	const auto fail = [&](const std::string& calls, const Growth& g)
	{
		const std::string grew = grown(g);
		if (!grew.empty())
			throw Failure("after a warm-up, " + std::to_string(g.calls) + " more " + calls + " added " + grew +
						  ": a server makes these calls for as long as it runs, so its process grows until it fails; "
						  "fix: give back what each call takes");
	};
	const Growth encrypts = s.call("encrypt of " + std::to_string(n) + " bytes, repeated", [&]
								   { return measure([&] { p->encrypt(&status, n, x.data(), y.data()); }, 200, 4000); });
	expectClean(status, "encrypt");
	fail("encrypt calls of " + std::to_string(n) + " bytes", encrypts);
	const Growth decrypts = s.call("decrypt of " + std::to_string(n) + " bytes in place, repeated", [&]
								   {
		return measure([&] {
			z = y;
			p->decrypt(&status, n, z.data(), z.data());
		}, 200, 4000); });
	expectClean(status, "decrypt");
	fail("decrypt calls of " + std::to_string(n) + " bytes", decrypts);
	s.release(p);

	// Instances as a server makes them: per database, per attachment with a key holder.
	standin::FakeCryptInfo info(databasePath);
	Firebird::IKeyHolderPlugin* sources[] = {s.keyHolder()};
	Bytes header(48);
	const Growth instances = s.call("createPlugin, setInfo, setKey, encrypt and release, repeated", [&]
									{
		return measure([&] {
			auto* q = static_cast<IDbCryptPlugin*>(s.factory()->createPlugin(&status, &config));
			if (!q)
				return;
			q->setInfo(&status, &info);
			q->setKey(&status, 1, sources, s.keyName());
			q->encrypt(&status, 48, x.data(), header.data());
			q->release();
		}, 50, 1000); });
	expectClean(status, "an instance's calls");
	fail("instances made, readied, used and released", instances);
	return "after a warm-up, " + std::to_string(encrypts.calls) + " encrypt and " + std::to_string(decrypts.calls) +
		   " decrypt calls and " + std::to_string(instances.calls) +
		   " instances made and released added no heap, mappings, descriptors or threads";
#endif
}

}  // namespace check
