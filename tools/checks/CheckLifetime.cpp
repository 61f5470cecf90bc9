// Registration and lifetime: instances made per call, reference counts, the
// configuration each instance holds, the owner the engine gives it. The
// engine's plug-in manager (yvalve/PluginManager.cpp) calls createPlugin
// with a new IPluginConfig, then setOwner with that same object; it later
// releases an instance through releasePlugin, which reads getOwner, calls
// release, and releases the owner when release returns 0. Release may return
// any positive number while references remain (Firebird's own
// reference-counted classes return the count left).
#include <functional>
#include <memory>

#include "FakeConfig.h"
#include "FakeCryptInputs.h"
#include "InterfaceVersion.h"
#include "RandomBytes.h"
#include "checks/Guarded.h"
#include "checks/ModuleFile.h"
#include "checks/Session.h"

namespace check
{

std::string checkCreate(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* a = s.create(config);
	const unsigned version = standin::interfaceVersion(a);
	IDbCryptPlugin* b = s.create(config);
	if (a == b)
		throw Failure("two createPlugin calls returned the same instance: the engine makes one per database (and, with "
					  "a key holder, per attachment), gives each its own owner and key (setOwner, setKey), and "
					  "releases each on its own");
	s.release(a);
	s.release(b);
	s.out.send("version", {std::to_string(version)});
	if (version < 5)
		throw Warning("the instance's dispatch table is IDbCryptPlugin version " + std::to_string(version) +
					  ", without setInfo (built with headers older than Firebird 3.0.x's): the engines call setInfo, "
					  "and take \"interface version too old\" from it as no error (CryptoManager::setDbInfo)");
	return "a new instance per call, IDbCryptPlugin v" + std::to_string(version) + ", status left clean";
}

// The engine looks up firebird_plugin alone (dlsym on the module it loads).
// Anything else exported can meet another module's name in the engine's
// process; a GNU unique symbol (C++ statics of inline functions and
// templates, such as the interfaces' dispatch tables) is one per process,
// whichever module the loader bound first.
std::string checkExports(Session&, const Options& o)
{
	const ModuleFile file = readModuleFile(o.module);
	if (!file.exportsKnown)
		throw Skipped("read from 64-bit ELF modules only");
	std::vector<std::string> others;
	for (const std::string& name : file.exports)
		if (name != "firebird_plugin")
			others.push_back(name);
	if (others.empty())
		return "firebird_plugin alone";
	throw Warning(std::to_string(others.size()) + " symbols exported beyond firebird_plugin (such as " + others.front() +
				  ")" +
				  (file.unique ? ", " + std::to_string(file.unique) +
									 " of them GNU unique symbols, one per process whichever module defines them"
							   : "") +
				  ": the engine looks up firebird_plugin alone, and the rest can meet another module's names in its "
				  "process; fix: export firebird_plugin alone, with a linker version script "
				  "({ global: firebird_plugin; local: *; };) or on Windows a .def file");
}

std::string checkReferences(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* p = s.create(config);
	const int held = config.refs();
	s.call("addRef", [&] { p->addRef(); });
	const int first = s.release(p);
	// Destroyed is what the engine cares about: an instance gone while a
	// reference remains has given back its configuration.
	if (config.refs() < held)
		throw Failure("release with a reference left destroyed the instance (its configuration was given back): "
					  "createPlugin must hand over one reference and addRef add one");
	if (first == 0)
		throw Failure("release with a reference left returned 0, and the instance lives on: the engine then releases "
					  "its owner (PluginManager::releasePlugin), and again at the real last release");
	const int last = s.release(p);
	if (last != 0)
		throw Failure("release of the engine's last reference returned " + std::to_string(last) +
					  ", not 0: the engine releases the instance's owner only on 0, so the owner, and with it "
					  "the module, would never be released");
	return "created with one reference; release returned " + std::to_string(first) + " while one remained, then 0";
}

std::string checkConfig(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	const int start = config.refs();
	IDbCryptPlugin* p = s.create(config);
	s.call("addRef", [&] { p->addRef(); });
	s.release(p);
	s.release(p);
	const int left = config.refs() - start;
	if (left > 0)
		throw Failure("after the last release the configuration holds " + std::to_string(left) +
					  " more reference(s) than before createPlugin: the instance kept its reference to "
					  "the configuration, or was never destroyed (the engine unloads a plug-in's module only "
					  "when its configuration is released)");
	if (left < 0)
		throw Failure("the configuration was released " + std::to_string(-left) +
					  " more time(s) than it was taken: the engine releases it too, so it would be freed while "
					  "in use");
	return "back to its start after the last release (" + std::to_string(config.addRefCalls()) + " addRef, " +
		   std::to_string(config.releaseCalls()) + " release)";
}

std::string checkOwner(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	standin::FakeOwner owner;
	IDbCryptPlugin* p = s.create(config);
	s.call("setOwner", [&] { p->setOwner(&owner); });
	Firebird::IReferenceCounted* got = s.call("getOwner", [&] { return p->getOwner(); });
	if (got != &owner)
		throw Failure("getOwner did not return the owner given to setOwner: the engine releases what getOwner "
					  "returns when the instance goes (PluginManager::releasePlugin)");
	s.call("setOwner(null)", [&] { p->setOwner(nullptr); });
	if (s.call("getOwner", [&] { return p->getOwner(); }) != nullptr)
		throw Failure("getOwner after setOwner(null) did not return null");
	s.release(p);
	if (owner.heldRefs() > 0)
		throw Failure("the instance took " + std::to_string(owner.heldRefs()) +
					  " reference(s) to its owner and never gave them back");
	if (owner.heldRefs() < 0)
		throw Failure("the instance released its owner " + std::to_string(-owner.heldRefs()) +
					  " more time(s) than it took a reference to it");
	if (owner.calls())
		throw Warning(std::to_string(owner.calls()) +
					  " balanced reference-count call(s) on the owner: harmless, but the engine keeps the owner "
					  "alive itself");
	return "stored as given, without reference calls";
}

}  // namespace check

namespace check
{

// What the engine hands an instance, and for how long it keeps it: the
// status of each call belongs to the calling function and lives for that
// call; the key holders (and the key callbacks they give) may be gone once
// setKey returns (a plug-in that reads one later took 3.0.11, 5.0.4 and 6.0
// down within ALTER DATABASE ENCRYPT); the database information lives while
// the database is open; the configuration is the instance's owner, released
// after its last release. Here each status is sealed when its call returns
// and the key holder when setKey does (unless the instance took a reference
// to it): a use after that stops at the call that made it.
std::string checkLifetimes(Session& s, const Options& o)
{
#if defined(_WIN32) || defined(__SANITIZE_THREAD__)
	(void)s;
	(void)o;
	throw Skipped("checked on Linux and other POSIX systems only, and not under ThreadSanitizer (sealed pages and the "
				  "fault they raise)");
#else
	standin::FakePluginConfig config(s.entries());
	standin::FakeCryptInfo info(databasePath);
	Sealable<standin::FakeKeyHolder> holder(s.keyName(), s.key());
	std::vector<Fence> fences;
	std::vector<std::string> sealed;  // what each fence stands for
	std::vector<std::unique_ptr<Sealable<standin::HostStatus>>> statuses;
	IDbCryptPlugin* p = nullptr;
	// One call with a status of its own, sealed when the call returns.
	const auto call = [&](const std::string& what, const std::function<void(standin::HostStatus*)>& f)
	{
		auto& status = statuses.emplace_back(std::make_unique<Sealable<standin::HostStatus>>());
		s.out.calling(what);
		const Stray stray = runFenced(fences, [&] { f(status->get()); });
		if (stray.fence >= 0)
			throw Failure(what + " " + stray.how() + " " + sealed[static_cast<std::size_t>(stray.fence)]);
		const bool clean = status->get()->isClean();
		status->seal();
		fences.push_back(status->fence());
		sealed.push_back("the status handed to " + what +
						 ", after that call had returned: the engine hands each call a status of the calling "
						 "function's own, gone when it returns; fix: set errors only on the status of the call");
		return clean;
	};
	const auto transforms = [&](const std::string& when)
	{
		for (const unsigned n : engineLengths(o))
		{
			const Bytes x = standin::randomBytes(n, n + 9);
			Bytes y(n);
			if (!call("encrypt of " + std::to_string(n) + " bytes" + when,
					  [&](standin::HostStatus* st) { p->encrypt(st, n, x.data(), y.data()); }) ||
				!call("decrypt of " + std::to_string(n) + " bytes in place" + when,
					  [&](standin::HostStatus* st) { p->decrypt(st, n, y.data(), y.data()); }))
				throw Skipped("a transform reported an error (round-trip says more)");
		}
	};
	call("createPlugin", [&](standin::HostStatus* st)
		 { p = static_cast<IDbCryptPlugin*>(s.factory()->createPlugin(st, &config)); });
	if (!p)
		throw Skipped("createPlugin gave no instance (create says more)");
	call("setInfo", [&](standin::HostStatus* st) { p->setInfo(st, &info); });
	Firebird::IKeyHolderPlugin* sources[] = {holder.get()};
	if (!call("setKey", [&](standin::HostStatus* st) { p->setKey(st, 1, sources, s.keyName()); }))
		throw Skipped("setKey with a holder offering the key failed (key-holders says more)");
	const bool kept = holder->heldRefs() > 0;
	if (!kept)
	{
		holder.seal();
		fences.push_back(holder.fence());
		sealed.push_back("the key holder handed to setKey (or the key callback it gave), after setKey had returned "
						 "without taking a reference to it: the engine's holders may be gone by then (3.0.11, 5.0.4 "
						 "and 6.0 crash in ALTER DATABASE ENCRYPT with such a plug-in); fix: read the key in setKey, "
						 "or addRef the holder and release it when done");
	}
	transforms("");
	s.out.calling("release");
	const Stray stray = runFenced(fences, [&] { p->release(); });
	if (stray.fence >= 0)
		throw Failure("release " + std::string(stray.how()) + " " + sealed[static_cast<std::size_t>(stray.fence)]);
	return std::to_string(statuses.size()) + " statuses, each sealed when its call returned" +
		   (kept ? "; the key holder kept with a reference, as it should be when used later"
				 : "; the key holder sealed when setKey returned") +
		   ": nothing used after the engine would have freed it";
#endif
}

}  // namespace check
