/*
 * Implements Session: one load of the module, registered through its own master and plug-in
 * manager, plus the author's key holder when one is named, and the wrappers through which checks
 * call into the plug-in. The constructor loads the module, calls its entry point and takes the
 * factory at factoryIndex. It then settles the key the FakeKeyHolder offers: --key bytes if given,
 * else what the author's holder offers, else defaultKey. Each plug-in call goes through call,
 * which announces the step and turns an escaping exception into Failure; setInfo and setKey also
 * demand a clean status. The author's holder is made on first use and kept for the session.
 */
#include "checks/Session.h"

#include <algorithm>

#include "FakeConfig.h"
#include "FakeCryptInputs.h"
#include "Unemulated.h"

namespace check
{

// The verdict code keeps its own plug-in type numbers; these assertions fail the build if they
// differ from the Firebird headers.
static_assert(dbCryptType == Firebird::IPluginManager::TYPE_DB_CRYPT, "core/Verdicts.h: the headers' TYPE_DB_CRYPT");
static_assert(keyHolderType == Firebird::IPluginManager::TYPE_KEY_HOLDER, "core/Verdicts.h: the headers' TYPE_KEY_HOLDER");

const char* const databasePath = "/var/lib/firebird/data/fbcrypt-check.fdb";
const char* const movedDatabasePath = "/srv/restored/elsewhere/FBCRYPT-CHECK-COPY.FDB";

namespace
{

// The key the stand-in's holders offer unless told otherwise: 16 bytes.
Bytes defaultKey()
{
	return {0x66, 0x62, 0x63, 0x72, 0x79, 0x70, 0x74, 0x2d, 0x63, 0x68, 0x65, 0x63, 0x6b, 0x21, 0x00, 0xff};
}

}  // namespace

Session::Session(const Options& options, std::size_t factoryIndex, const Reporter& out)
	: options(options), out(out), key_(options.keyBytes.empty() ? defaultKey() : options.keyBytes)
{
	// A call into what the stand-in does not play is said before anything it leads to.
	standin::onUnemulated([&out](const std::string& what) { out.send("unemulated", {what}); });
	out.calling("loading the module");
	module_ = std::make_unique<standin::LoadedModule>(options.module);
	out.calling("firebird_plugin");
	// The entry point registers the module's factories with manager_ through master_; a
	// factoryIndex beyond what it registered makes at throw std::out_of_range.
	module_->entryPoint()(&master_);
	factory_ = manager_.factories().at(factoryIndex).factory;
	// With the author's key holder and no key given, the stand-in's own
	// holders offer the key the author's offers: no plug-in fails for
	// refusing a key its holder never offers.
	if (!options.keyHolder.empty() && options.keyBytes.empty())
		try
		{
			// Here keyBytes is empty, so an empty offered key leaves the defaultKey in place.
			if (Bytes offered = offeredKey(keyHolder()); !offered.empty())
				key_ = std::move(offered);
		}
		catch (const Skipped&)
		{
			// (The checks that use the author's holder say why it cannot be used.)
		}
	// Made only after key_ is final, so this holder offers the same bytes the author's does.
	standInHolder_ = std::make_unique<standin::FakeKeyHolder>(options.keyName, key_);
}

// The key `holder` offers under the session's key name, as a plug-in reads
// it (keyHandle, then the callback); empty when it offers none.
Bytes Session::offeredKey(Firebird::IKeyHolderPlugin* holder)
{
	standin::HostStatus status;
	Firebird::ICryptKeyCallback* callback =
		call("the key holder's keyHandle", [&] { return holder->keyHandle(&status, keyName()); });
	// A null callback or an error status means the holder offers nothing under this key name.
	if (!callback || !status.isClean())
		return {};
	// Offers the callback 4096 bytes of room; a larger returned size is clamped, and a callback
	// returning 32 leaves a 32-byte key.
	Bytes key(4096);
	const unsigned size = call("the key holder's key callback", [&]
							   { return callback->callback(0, nullptr, static_cast<unsigned>(key.size()), key.data()); });
	key.resize(std::min<std::size_t>(size, key.size()));
	return key;
}

// The author's key holder, made as the engine makes one (createPlugin with
// its configuration, then keyCallback with the attachment's callback, which
// here offers nothing), once per session.
Firebird::IKeyHolderPlugin* Session::keyHolder()
{
	// Without --key-holder no second module is loaded.
	if (options.keyHolder.empty())
		return standInHolder_.get();
	if (authorsHolder_)
		return authorsHolder_;
	// Splits at the last colon, so a path that itself holds colons still works; with no colon,
	// rfind gives npos and both path and name become the whole option.
	const std::size_t colon = options.keyHolder.rfind(':');
	const std::string path = options.keyHolder.substr(0, colon), name = options.keyHolder.substr(colon + 1);
	out.calling("loading the key holder module");
	holderModule_ = std::make_unique<standin::LoadedModule>(path);
	out.calling("firebird_plugin of the key holder module");
	holderModule_->entryPoint()(&holderMaster_);
	Firebird::IPluginFactory* holderFactory = nullptr;
	for (const standin::Registration& r : holderManager_.factories())
		if (r.type == keyHolderType && r.name == name)
			holderFactory = r.factory;
	if (!holderFactory)
		throw Skipped("the key holder module registers no key holder named " + name);
	holderConfig_ = std::make_unique<standin::FakePluginConfig>(options.keyHolderConfig);
	standin::HostStatus status;
	Firebird::IPluginBase* made =
		call("the key holder's createPlugin", [&] { return holderFactory->createPlugin(&status, holderConfig_.get()); });
	if (!made || !status.isClean())
		throw Skipped("the key holder's createPlugin failed: " + status.describe());
	authorsHolder_ = static_cast<Firebird::IKeyHolderPlugin*>(made);
	// The client callback is built with no bytes, so the holder is given nothing through it.
	standin::FakeKeyCallback client({});
	call("the key holder's keyCallback", [&] { authorsHolder_->keyCallback(&status, &client); });
	if (!status.isClean())
		throw Skipped("the key holder's keyCallback failed: " + status.describe());
	return authorsHolder_;
}

IDbCryptPlugin* Session::create(standin::FakePluginConfig& config)
{
	standin::HostStatus status;
	Firebird::IPluginBase* plugin = call("createPlugin", [&] { return factory_->createPlugin(&status, &config); });
	if (!plugin)
		throw Failure("createPlugin returned null; status: " + status.describe() +
					  " (the engine then says the plug-in failed to load)");
	if (!status.isClean())
		throw Failure("createPlugin returned an instance and an error: " + status.describe() +
					  " (the engine raises the error and never releases the instance: ConfiguredPlugin::factory)");
	return static_cast<IDbCryptPlugin*>(plugin);
}

int Session::release(IDbCryptPlugin* p)
{
	return call("release", [&] { return p->release(); });
}

void Session::encrypt(IDbCryptPlugin* p, standin::HostStatus* s, unsigned n, const void* src, void* dst)
{
	call("encrypt of " + std::to_string(n) + " bytes" + (src == dst ? " in place" : ""),
		 [&] { p->encrypt(s, n, src, dst); });
}

void Session::decrypt(IDbCryptPlugin* p, standin::HostStatus* s, unsigned n, const void* src, void* dst)
{
	call("decrypt of " + std::to_string(n) + " bytes" + (src == dst ? " in place" : ""),
		 [&] { p->decrypt(s, n, src, dst); });
}

void Session::setKey(IDbCryptPlugin* p, std::vector<Firebird::IKeyHolderPlugin*> holders, const std::string& what)
{
	standin::HostStatus status;
	call("setKey " + what, [&]
		 { p->setKey(&status, static_cast<unsigned>(holders.size()), holders.empty() ? nullptr : holders.data(), keyName()); });
	expectClean(status, "setKey " + what);
}

void Session::setInfo(IDbCryptPlugin* p, const std::string& path)
{
	// A deque keeps earlier FakeCryptInfo objects at their addresses as more are added, so an
	// instance can hold one after later setInfo calls.
	standin::FakeCryptInfo& info = infos_.emplace_back(path);
	standin::HostStatus status;
	call("setInfo", [&] { p->setInfo(&status, &info); });
	expectClean(status, "setInfo");
}

IDbCryptPlugin* Session::createKeyed(standin::FakePluginConfig& config)
{
	IDbCryptPlugin* p = create(config);
	// setInfo comes before setKey, the order in which the engine readies an instance.
	setInfo(p, databasePath);
	setKey(p, {keyHolder()}, authorsHolder() ? "with your key holder" : "with a holder offering the key");
	return p;
}

void expectClean(const standin::HostStatus& status, const std::string& after)
{
	if (!status.isClean())
		throw Failure(after + " left the status with: " + status.describe());
}

std::string firstDifference(const Bytes& got, const Bytes& expected)
{
	// Compares only the common prefix: got {1,2,3} against expected {1,9,3} gives " at byte 1 of
	// 3", while an equal but shorter prefix falls through to " in length".
	for (std::size_t i = 0; i < expected.size() && i < got.size(); ++i)
		if (got[i] != expected[i])
			return " at byte " + std::to_string(i) + " of " + std::to_string(expected.size());
	return got.size() == expected.size() ? "" : " in length";
}

std::vector<unsigned> engineLengths(const Options& options)
{
	std::vector<unsigned> lengths = {16, 48};
	for (unsigned size : options.pageSizes)
		lengths.push_back(size - pageHeader);
	return lengths;
}

std::string joined(const std::vector<unsigned>& values)
{
	std::string s;
	// {16, 48} gives "16, 48"; an empty list gives "".
	for (unsigned x : values)
		s += (s.empty() ? "" : ", ") + std::to_string(x);
	return s;
}

}  // namespace check
