// Keys and the order of the engine's calls. Every release from 3.0.11 to 6.0
// calls setInfo (the database's path) and then setKey on every new instance
// (tests/engine/test_calls.py); an engine built on headers without setInfo
// calls setKey alone. 4.0 on pass the one key holder whose keyCallback
// volunteered, or none (CryptoManager::loadPlugin); 3.0 passes every
// configured holder at once. The key name is "" when the ALTER named none.
// setKey's error is the engine's answer where no holder works ("plugin NAME:
// ..."), so a plug-in that needs a key reports one there.
#include <algorithm>
#include <deque>

#include "FakeConfig.h"
#include "FakeCryptInputs.h"
#include "RandomBytes.h"
#include "checks/Session.h"

namespace check
{

namespace
{

// encrypt into a separate buffer and decrypt in place, as pages go, at the
// lengths the engine uses; `after` says what came before, for the message.
std::string pagesRoundTrip(Session& s, IDbCryptPlugin* p, const Options& o, const std::string& after)
{
	standin::HostStatus status;
	for (unsigned n : engineLengths(o))
	{
		const Bytes x = standin::randomBytes(n, n + 11);
		Bytes page(n);
		s.encrypt(p, &status, n, x.data(), page.data());
		expectClean(status, "encrypt after " + after);
		s.decrypt(p, &status, n, page.data(), page.data());
		expectClean(status, "decrypt after " + after);
		if (page != x)
			return "after " + after + ", decrypt(encrypt(x)) differs from x" + firstDifference(page, x) +
				   " (a page of " + std::to_string(n) + " bytes)";
	}
	return "";
}

Bytes encrypted(Session& s, IDbCryptPlugin* p, const Bytes& x)
{
	standin::HostStatus status;
	Bytes y(x.size());
	s.encrypt(p, &status, static_cast<unsigned>(x.size()), x.data(), y.data());
	expectClean(status, "encrypt");
	return y;
}

}  // namespace

std::string checkSetInfo(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	standin::FakeCryptInfo info(databasePath);
	IDbCryptPlugin* p = s.create(config);
	standin::HostStatus status;
	s.call("setInfo", [&] { p->setInfo(&status, &info); });
	if (!status.isClean())
		throw Failure("setInfo left the status with: " + status.describe() +
					  ": the engine raises it, and the database does not attach (CryptoManager::setDbInfo)");
	s.release(p);
	return info.calls() ? "accepted a database path (and read it)" : "accepted a database path";
}

std::string checkKeyHolders(Session& s, const Options&)
{
	standin::FakePluginConfig config(s.entries());
	const std::string name = s.keyName();
	const std::string other = name.empty() ? "fbcrypt-key" : "";
	standin::FakeKeyHolder defaultKey(name, s.key()), otherKey(other, s.key()), none;
	struct Case
	{
		std::string what;
		std::vector<Firebird::IKeyHolderPlugin*> holders;
		std::string keyName;
		bool offered;  // a key is there to be had
	};
	std::vector<Case> cases = {
		{"with no key holders (the engine when none is configured)", {}, name, false},
		{"with a holder that offers no key", {&none}, name, false},
		{"with one holder offering the key (4.0 on: the holder that volunteered)", {&defaultKey}, name, true},
		{"with one holder offering a key under another name", {&otherKey}, other, true},
		{"with three holders at once, one offering none (3.0 passes every holder)", {&none, &otherKey, &defaultKey},
		 name, true},
	};
	if (s.authorsHolder() || !s.options.keyHolder.empty())
		cases.push_back({"with your key holder", {s.keyHolder()}, name, true});
	std::string withoutKey;
	for (const Case& c : cases)
	{
		IDbCryptPlugin* p = s.create(config);
		standin::HostStatus status;
		std::vector<Firebird::IKeyHolderPlugin*> sources = c.holders;
		s.call("setKey " + c.what, [&]
			   { p->setKey(&status, static_cast<unsigned>(sources.size()), sources.empty() ? nullptr : sources.data(), c.keyName.c_str()); });
		if (c.offered && !status.isClean() && c.what == "with your key holder")
		{
			// Was it there? The holder is asked as the plug-in would ask it.
			standin::HostStatus asked;
			Firebird::ICryptKeyCallback* callback =
				s.call("your key holder's keyHandle", [&] { return s.keyHolder()->keyHandle(&asked, s.keyName()); });
			if (!callback || !asked.isClean())
				throw Failure("your key holder offers no key under the name \"" + std::string(s.keyName()) +
							  "\" (keyHandle " + (asked.isClean() ? "returned none" : "reports " + asked.describe()) +
							  "), so setKey refused, as it should: " + status.describe() +
							  "; the engine would answer \"Missing database encryption key\"; look at the holder's "
							  "configuration (--key-holder-config) and the key's name (--key)");
		}
		if (c.offered && !status.isClean())
			throw Failure("setKey " + c.what + " failed although the key was there: " + status.describe() +
						  " (the engine then tries the next holder, and without one the database does not attach)");
		if (!c.offered && !status.isClean() && withoutKey.empty())
			withoutKey = "; where no key was offered it reports " + status.describe();
		s.release(p);
		for (const standin::FakeKeyHolder* h : {&defaultKey, &otherKey, &none})
		{
			const std::string after = "after setKey " + c.what + " and the last release, ";
			if (h->heldRefs() > 0)
				throw Failure(after + "a key holder has " + std::to_string(h->heldRefs()) +
							  " reference(s) the plug-in took and never gave back (the engine unloads holders)");
			if (h->heldRefs() < 0)
				throw Failure(after + "the plug-in released a key holder " + std::to_string(-h->heldRefs()) +
							  " more time(s) than it took a reference to it (a reference it never took)");
		}
	}
	const bool read = defaultKey.keyReads() || otherKey.keyReads();
	std::string message = "no holders, one, three at once; the key under its name and another" +
						  std::string(s.authorsHolder() ? "; your key holder" : "") +
						  (read ? "; key read through keyHandle" : "; keys not read") + "; references given back" +
						  withoutKey;
	// With 6.0's headers a key callback has dispose(), and a plug-in gives
	// back each one it took: a holder that makes one per keyHandle would leak.
	if (standin::FakeKeyCallback::disposable)
	{
		const int taken = defaultKey.callbacksHandedOut() + otherKey.callbacksHandedOut();
		const int back = defaultKey.callbacksGivenBack() + otherKey.callbacksGivenBack();
		if (back > taken)
			throw Failure("the plug-in disposed " + std::to_string(back) + " key callback(s) but took " +
						  std::to_string(taken) + " from keyHandle");
		if (back < taken)
			throw Warning(message + "; but it took " + std::to_string(taken) + " key callback(s) from keyHandle and "
							  "gave back (dispose) " + std::to_string(back) +
							  ": 6.0 asks for it, and a holder that makes one per call leaks the rest");
		if (taken)
			message += "; every key callback given back (dispose)";
	}
	return message;
}

std::string checkCallOrder(Session& s, const Options& o)
{
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* v4 = s.create(config);
	s.setInfo(v4, databasePath);
	s.setKey(v4, {s.keyHolder()}, "after setInfo");
	const std::string withInfo = pagesRoundTrip(s, v4, o, "setInfo, then setKey");
	s.release(v4);
	if (!withInfo.empty())
		throw Failure(withInfo);

	IDbCryptPlugin* v3 = s.create(config);
	s.setKey(v3, {s.keyHolder()}, "without setInfo");
	const std::string alone = pagesRoundTrip(s, v3, o, "setKey without setInfo");
	s.release(v3);
	if (!alone.empty())
		throw Warning(alone + ": every release from 3.0.11 to 6.0 calls setInfo first, so only an engine built on "
							  "headers without setInfo would meet it");
	return "setInfo then setKey, and setKey alone; pages round-trip after each";
}

std::string checkDatabasePath(Session& s, const Options& o)
{
	standin::FakePluginConfig config(s.entries());
	IDbCryptPlugin* here = s.createKeyed(config);
	IDbCryptPlugin* moved = s.create(config);
	s.setInfo(moved, movedDatabasePath);
	s.setKey(moved, {s.keyHolder()}, "after setInfo with another path");
	const std::string keyCheck = "0123456789ABCDEF";
	const unsigned page = o.pageSizes.front() - pageHeader;
	for (const Bytes& x : {Bytes(keyCheck.begin(), keyCheck.end()), standin::randomBytes(page, 55)})
	{
		const Bytes a = encrypted(s, here, x), b = encrypted(s, moved, x);
		if (a != b)
			throw Failure("two instances with the same key and different database paths (setInfo) encrypt " +
						  std::to_string(x.size()) + " bytes differently" + firstDifference(b, a) +
						  ": a database moved, copied or restored elsewhere would not attach again (its key hash "
						  "and pages were made under the old path)");
	}
	s.release(here);
	s.release(moved);
	return "the same key encrypts alike under two database paths (16 and " + std::to_string(page) + " bytes)";
}

std::string checkNoKey(Session& s, const Options& o)
{
	if (!o.encrypting)
		throw Skipped("not asked for (--encrypting)");
	standin::FakePluginConfig config(s.entries());
	standin::FakeKeyHolder none;
	const std::vector<std::pair<std::string, std::vector<Firebird::IKeyHolderPlugin*>>> cases = {
		{"with no key holders", {}}, {"with a holder that offers no key", {&none}}};
	std::string refused;
	for (const auto& [what, holders] : cases)
	{
		IDbCryptPlugin* p = s.create(config);
		s.setInfo(p, databasePath);
		standin::HostStatus status;
		std::vector<Firebird::IKeyHolderPlugin*> sources = holders;
		s.call("setKey " + what, [&]
			   { p->setKey(&status, static_cast<unsigned>(sources.size()), sources.empty() ? nullptr : sources.data(), s.keyName()); });
		if (!status.isClean())
		{
			refused += (refused.empty() ? "" : "; ") + what + ": setKey reports " + status.describe();
			s.release(p);
			continue;
		}
		const Bytes x = standin::randomBytes(o.pageSizes.front() - pageHeader, 66);
		Bytes y(x.size());
		s.encrypt(p, &status, static_cast<unsigned>(x.size()), x.data(), y.data());
		s.release(p);
		if (!status.isClean())
		{
			refused += (refused.empty() ? "" : "; ") + what + ": encrypt reports " + status.describe();
			continue;
		}
		std::size_t changed = 0;
		for (std::size_t i = 0; i < x.size(); ++i)
			changed += x[i] != y[i];
		if (changed * 2 < x.size())
			throw Failure("setKey " + what + " succeeded, and encrypt then changed only " + std::to_string(changed) +
						  " of " + std::to_string(x.size()) +
						  " bytes: without a key the pages would reach the disk as plaintext, under a header "
						  "that says \"encrypted\"");
	}
	return refused.empty() ? "without a key it still changes the bytes (a key of its own)" : "without a key: " + refused;
}

// The engine knows a key only by the key check: the hash of the 16 bytes
// "0123456789ABCDEF" encrypted, kept in the header and compared at every
// attach (CryptoManager). Otherwise it trusts what a holder offers. So keys
// that differ anywhere must encrypt the key check differently, or a database
// encrypted under one attaches under the other; and each instance by its own
// key alone, whatever keys the process's other instances were given.
std::string checkKeysApart(Session& s, const Options& o)
{
	const Bytes& key = s.key();
	std::vector<std::pair<std::string, Bytes>> keys = {{"the key", key}};
	const std::size_t step = key.size() > 64 ? key.size() / 64 : 1;  // every byte of a key up to 64 bytes
	for (std::size_t i = 0; i < key.size(); i += step)
	{
		Bytes changed = key;
		changed[i] ^= 0x01;
		keys.push_back({"the key with byte " + std::to_string(i) + " changed", changed});
	}
	Bytes longer = key;
	longer.push_back(key.empty() ? 0x01 : key.back());
	keys.push_back({"the key one byte longer", longer});
	if (key.size() > 1)
		keys.push_back({"the key one byte shorter", Bytes(key.begin(), key.end() - 1)});
	keys.push_back({"the key again, after the others", key});

	const char keyCheck[] = "0123456789ABCDEF";
	const Bytes page = standin::randomBytes(o.pageSizes.front() - pageHeader, 77);
	standin::FakePluginConfig config(s.entries());
	struct Instance
	{
		std::string key;
		IDbCryptPlugin* p;
		Bytes check, page;
	};
	std::vector<Instance> made;
	std::deque<standin::FakeKeyHolder> holders;  // as the engine's, they outlive the instances
	std::size_t refused = 0;
	const auto encryptBoth = [&](Instance& in)
	{
		standin::HostStatus status;
		in.check.assign(16, 0);
		in.page.assign(page.size(), 0);
		s.encrypt(in.p, &status, 16, keyCheck, in.check.data());
		s.encrypt(in.p, &status, static_cast<unsigned>(page.size()), page.data(), in.page.data());
		expectClean(status, "encrypt with " + in.key);
	};
	// Each instance is given its key and encrypts at once; all stay alive,
	// as several attachments' instances do, and encrypt again at the end.
	for (const auto& [what, bytes] : keys)
	{
		Firebird::IKeyHolderPlugin* sources[] = {&holders.emplace_back(s.keyName(), bytes)};
		IDbCryptPlugin* p = s.create(config);
		s.setInfo(p, databasePath);
		standin::HostStatus status;
		s.call("setKey with " + what, [&] { p->setKey(&status, 1, sources, s.keyName()); });
		if (!status.isClean())
		{
			// Refused: the engine attaches with no key then ("Missing database encryption key").
			s.release(p);
			if (made.empty())
				throw Skipped("setKey refused the key (key-holders says why)");
			++refused;
			continue;
		}
		encryptBoth(made.emplace_back(Instance{what, p, {}, {}}));
	}
	std::string verdict;
	for (Instance& in : made)
	{
		const Bytes check = in.check, first = in.page;
		encryptBoth(in);
		if (verdict.empty() && (in.check != check || in.page != first))
			verdict = "an instance given " + in.key + " encrypted differently once the other instances had their keys: "
					  "its output depends on keys it was not given (the key kept where instances share it); the engine "
					  "makes an instance per database, and with a key holder per attachment; fix: keep the key in the "
					  "instance";
	}
	const Instance& reference = made.front();
	const bool keyOfItsOwn = std::all_of(made.begin(), made.end(), [&](const Instance& in)
										 { return in.check == reference.check && in.page == reference.page; });
	for (std::size_t a = 0; verdict.empty() && !keyOfItsOwn && a + 1 < made.size(); ++a)
		for (std::size_t b = a + 1; verdict.empty() && b + 1 < made.size(); ++b)
			if (made[a].check == made[b].check)
				verdict = "instances given " + made[a].key + " and " + made[b].key +
						  " encrypt the key check (\"0123456789ABCDEF\") alike" +
						  (made[a].page == made[b].page
							   ? ", and pages alike: a database encrypted under one attaches and reads under the other"
							   : ": a database encrypted under one attaches under the other (the engine compares only "
								 "the key check's hash), and its pages then decrypt wrong") +
						  "; fix: make every byte of the key, and its length, count, or refuse keys of lengths you do "
						  "not take";
	const bool againAlike = made.back().check == reference.check && made.back().page == reference.page;
	for (Instance& in : made)
		s.release(in.p);
	if (!verdict.empty())
		throw Failure(verdict);
	if (!againAlike)
		throw Failure("two instances given the same key, before and after instances with other keys, encrypt "
					  "differently: the first attach after others would be refused (\"bad crypt key\")");
	if (keyOfItsOwn)
		throw Skipped("its output is the same under every key offered: a key of its own, or none");
	return std::to_string(made.size() - 1) + " keys (the key, each byte changed, one byte longer" +
		   (key.size() > 1 ? " or shorter" : "") + ") encrypt the key check differently, each by its own key alone" +
		   (refused ? "; " + std::to_string(refused) + " refused by setKey" : "");
}

}  // namespace check
