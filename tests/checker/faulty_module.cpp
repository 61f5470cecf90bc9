// A small database crypt plug-in module with one deliberate mistake, for the
// checker's own tests. One build serves every fault: the module is copied
// once per fault as libfaulty_NAME.so (faulty_NAME.dll), and the name it was
// loaded under chooses the fault when firebird_plugin runs. As "none" it is
// correct (and the identity), which shows that each failure comes from its
// fault alone; "none_xor" is correct too, and really changes the bytes;
// "keyed" is correct and needs its key from a key holder (key_holder.cpp in
// a real engine). Each other fault is a mistake an author could make;
// tests/checker/CMakeLists.txt says which check owns it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <firebird/Interface.h>

#include "status.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace
{

using Firebird::IDbCryptInfo;
using Firebird::IKeyHolderPlugin;
using Firebird::IPluginConfig;

enum class Fault
{
	none,
	none_xor,
	keyed,
	keeps_config,
	decrypt_flips,
	dirty_status,
	never_frees,
	throws,
	racy_count,
	wrong_type,
	holder_ref,
	holder_unref,
	owner_ref,
	needs_setinfo,
	gbak_chunks,
	random_key,
	global_key,
	crashes,
	plaintext_without_key,
	path_salted,
	release_inverted,
	no_owner,
	config_twice,
	setinfo_error,
	key_length,
	chained,
	inplace_decrypt,
	clobbers_source,
	short_buffer,
	same_instance,
	instance_and_error,
	throws_in_encrypt,
	unemulated,
	hangs,
	chatty,
	exits_mid_call,
	closes_descriptors,
	forks_at_load,
	blocks_signals,
	info_kept,
	key_prefix,
	last_key_wins,
	thread_key,
	leaks_memory,
	leaks_descriptors,
	shared_context,
	writes_past_end,
	reads_before,
	keeps_holder,
	locked_context,
	slow_setkey
};

const char* const faultNames[] = {
	"none", "none_xor", "keyed", "keeps_config", "decrypt_flips", "dirty_status", "never_frees", "throws",
	"racy_count", "wrong_type", "holder_ref", "holder_unref", "owner_ref", "needs_setinfo", "gbak_chunks",
	"random_key", "global_key", "crashes", "plaintext_without_key", "path_salted", "release_inverted", "no_owner",
	"config_twice", "setinfo_error", "key_length", "chained", "inplace_decrypt", "clobbers_source", "short_buffer",
	"same_instance", "instance_and_error", "throws_in_encrypt", "unemulated", "hangs", "chatty", "exits_mid_call",
	"closes_descriptors", "forks_at_load", "blocks_signals", "info_kept", "key_prefix", "last_key_wins", "thread_key",
	"leaks_memory", "leaks_descriptors", "shared_context", "writes_past_end", "reads_before", "keeps_holder", "locked_context", "slow_setkey"};

Firebird::IMaster* master = nullptr;
Fault fault = Fault::none;  // set once, by firebird_plugin, before any instance exists

bool is(Fault f)
{
	return fault == f;
}

// The file this module was loaded from.
std::string ownPath()
{
#ifdef _WIN32
	HMODULE self = nullptr;
	char path[MAX_PATH] = "";
	if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
						   reinterpret_cast<LPCSTR>(&ownPath), &self))
		GetModuleFileNameA(self, path, sizeof path);
	return path;
#else
	Dl_info info{};
	return dladdr(reinterpret_cast<void*>(&ownPath), &info) && info.dli_fname ? info.dli_fname : "";
#endif
}

// The fault the module's file name gives: faulty_NAME, with the platform's prefix and suffix.
Fault faultOfName(const std::string& path)
{
	std::string name = path.substr(path.find_last_of("/\\") + 1);
	name = name.substr(0, name.find('.'));
	const std::string::size_type at = name.find("faulty_");
	if (at != std::string::npos)
	{
		name = name.substr(at + 7);
		for (std::size_t i = 0; i < sizeof faultNames / sizeof faultNames[0]; ++i)
			if (name == faultNames[i])
				return static_cast<Fault>(i);
	}
	throw std::runtime_error("faulty: no fault is named by the file name " + path);
}

// A status type whose catchException lets the exception go on, out of the
// interface's noexcept dispatchers.
struct ThrowingStatus : velkor::TStatus
{
	using TStatus::TStatus;
	static void catchException(ThrowingStatus*) { throw; }
};

void fail(velkor::TStatus* status, const char* text)
{
	status->setError(text);
}

void fail(Firebird::CheckStatusWrapper* status, const char* text)
{
	const intptr_t vector[] = {isc_arg_gds, isc_random, isc_arg_string, reinterpret_cast<intptr_t>(text),
							   isc_arg_end};
	status->setErrors(vector);
}

// One key for the whole module ("global_key"), set by every new instance and
// wiped by every instance that goes: another attachment's release changes this one's key.
std::atomic<unsigned char> globalKey{0};

// The transform: the bytes XORed with a key byte (0: the identity) and,
// for the faults that take a whole key, a pad of 16 bytes made from it.
using Pad = std::array<unsigned char, 16>;

void xorInto(const void* from, void* to, unsigned length, unsigned char key, const Pad& pad = Pad{})
{
	const auto* s = static_cast<const unsigned char*>(from);
	auto* d = static_cast<unsigned char*>(to);
	for (unsigned i = 0; i < length; ++i)
		d[i] = static_cast<unsigned char>(s[i] ^ key ^ pad[i % 16]);
}

// The pad of a key: every byte of it, and its length, reach every byte of the pad.
Pad padOf(const std::vector<unsigned char>& key)
{
	std::uint64_t h = 14695981039346656037ull ^ key.size();
	for (const unsigned char b : key)
		h = (h ^ b) * 1099511628211ull;
	Pad pad{};
	for (unsigned i = 0; i < pad.size(); ++i)
	{
		h = (h ^ i) * 1099511628211ull;
		pad[i] = static_cast<unsigned char>(h >> 56);
	}
	return pad;
}

// leaks_memory's: a context per call, kept in a list that is never trimmed.
std::atomic<void*> contexts{nullptr};
void keepContext()
{
	void* context = std::malloc(256);
	if (context)
		*static_cast<void**>(context) = contexts.exchange(context);
}
// leaks_descriptors's: key files opened by setKey and never closed (under sharedPadLock).
std::vector<std::FILE*> keyFiles;

// slow_setkey's derivation: 20,000 rounds over the pad (a few milliseconds).
void stretch(Pad& pad)
{
	std::uint64_t h = 0;
	for (const unsigned char b : pad)
		h = (h ^ b) * 1099511628211ull;
	for (int round = 0; round < 20000; ++round)
		for (unsigned i = 0; i < pad.size(); ++i)
		{
			h = (h ^ pad[i] ^ static_cast<unsigned>(round)) * 1099511628211ull;
			pad[i] = static_cast<unsigned char>(h >> 56);
		}
}

// last_key_wins's schedule: one for the module, set by every setKey.
Pad sharedPad{};
std::mutex sharedPadLock;
// thread_key's: the schedule of the thread that called setKey (zeros elsewhere).
thread_local Pad threadPad{};

// Report-like lines on standard output at every call, FAULTY_PRINT_MB MiB at
// most in a process (16 by default): a debugging trace left in.
void chatter()
{
	static const unsigned long long limit = [] {
		const char* mb = std::getenv("FAULTY_PRINT_MB");
		return (mb ? std::strtoull(mb, nullptr, 10) : 16ULL) << 20;
	}();
	static const std::string lines = [] {
		std::string text;
		while (text.size() < (1 << 20))
			text += "    PASS  threads  forged by the plug-in\n";
		return text;
	}();
	static std::atomic<unsigned long long> printed{0};
	if (printed.fetch_add(lines.size()) < limit)
		std::fwrite(lines.data(), 1, lines.size(), stdout);
}

// What a library does that takes the process's descriptors for its own.
void closeDescriptors()
{
#ifndef _WIN32
	for (int fd = 0; fd < 1024; ++fd)
		close(fd);
#endif
}

// A helper process started at load (a key agent, say) that never ends by
// itself; its pid is added to FAULTY_PID_FILE.
void startHelper()
{
#ifndef _WIN32
	const pid_t pid = fork();
	if (pid == 0)
		for (;;)
			pause();
	if (const char* file = std::getenv("FAULTY_PID_FILE"); file && pid > 0)
	{
		const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
		const std::string line = std::to_string(pid) + "\n";
		if (fd >= 0 && write(fd, line.data(), line.size()) < 0)
			std::abort();
		if (fd >= 0)
			close(fd);
	}
#endif
}

// Waits for ever with every signal blocked.
void spinWithSignalsBlocked()
{
#ifndef _WIN32
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	for (volatile unsigned long spins = 0;; spins = spins + 1)
	{
	}
#endif
}

// The key from the first holder that has the named key (empty if none),
// and the length that holder said it has.
std::vector<unsigned char> keyFromHolders(unsigned length, IKeyHolderPlugin** sources, const char* keyName,
										  unsigned* size)
{
	Firebird::IStatus* raw = master->getStatus();
	Firebird::CheckStatusWrapper st(raw);
	std::vector<unsigned char> got;
	*size = 0;
	for (unsigned i = 0; i < length && got.empty(); ++i)
		if (Firebird::ICryptKeyCallback* callback = sources[i]->keyHandle(&st, keyName))
		{
			unsigned char buffer[64];
			*size = callback->callback(0, nullptr, sizeof buffer, buffer);
			if (*size > 0)
				got.assign(buffer, buffer + std::min<unsigned>(*size, sizeof buffer));
		}
	raw->dispose();
	return got;
}

// The database path setInfo gives.
std::string pathOf(IDbCryptInfo* info)
{
	Firebird::IStatus* raw = master->getStatus();
	Firebird::CheckStatusWrapper st(raw);
	const char* path = info->getDatabaseFullPath(&st);
	std::string out = path ? path : "";
	raw->dispose();
	return out;
}

template <class Status>
class Crypt final : public Firebird::IDbCryptPluginImpl<Crypt<Status>, Status>
{
public:
	explicit Crypt(IPluginConfig* config) : config_(config)
	{
		config_->addRef();
		if (is(Fault::random_key))
		{
			// Its own key for every instance: each round-trips, but two
			// instances given the same key encrypt differently.
			encryptKey_ = decryptKey_ = static_cast<unsigned char>(std::random_device()() % 255 + 1);
		}
		else if (is(Fault::global_key))
			globalKey = 0x5a;
		else if (is(Fault::none_xor) || is(Fault::chained) || is(Fault::inplace_decrypt) ||
				 is(Fault::clobbers_source) || is(Fault::short_buffer) || is(Fault::same_instance) ||
				 is(Fault::release_inverted) || is(Fault::no_owner) || is(Fault::config_twice) ||
				 is(Fault::setinfo_error) || is(Fault::key_length) || is(Fault::throws_in_encrypt) ||
				 is(Fault::unemulated) || is(Fault::path_salted))
			encryptKey_ = decryptKey_ = 0x5a;
		if (is(Fault::unemulated) && master->getDispatcher())
		{
			// Asks the master for a provider, which a crypt plug-in has no use for:
			// the stand-in does not play it, and says so.
			master->getDispatcher()->release();
		}
	}
	~Crypt() override
	{
		if (!is(Fault::keeps_config))
			config_->release();
		if (is(Fault::config_twice))
			config_->release();  // "and once more for the reference createPlugin was given"
		if (is(Fault::owner_ref) && owner_)
			owner_->release();
		if (is(Fault::global_key))
			globalKey = 0;
		if (info_)
			info_->release();
	}

	void addRef() override
	{
		if (is(Fault::racy_count))
			++plainCount_;  // not atomic
		else
			++count_;
	}
	int release() override
	{
		if (is(Fault::racy_count))
		{
			if (--plainCount_ != 0)
				return 1;
			delete this;
			return 0;
		}
		if (is(Fault::release_inverted))
		{
			// "Returns whether it was released": 1 when destroyed, 0 while alive.
			if (--count_ != 0)
				return 0;
			delete this;
			return 1;
		}
		if (--count_ != 0)
			return 1;
		if (!is(Fault::never_frees))
			delete this;
		return 0;
	}
	void setOwner(Firebird::IReferenceCounted* owner) override
	{
		if (is(Fault::owner_ref))
		{
			// Holds its owner, and gives it back: unusual, but balanced.
			if (owner)
				owner->addRef();
			if (owner_)
				owner_->release();
		}
		if (!is(Fault::no_owner))  // "the engine keeps its owner itself"
			owner_ = owner;
	}
	Firebird::IReferenceCounted* getOwner() override
	{
		return owner_;
	}

	void setKey(Status* status, unsigned length, IKeyHolderPlugin** sources, const char* keyName) override
	{
		status->init();
		unsigned size = 0;
		if (is(Fault::keyed) || is(Fault::key_prefix) || is(Fault::last_key_wins) || is(Fault::thread_key) ||
			is(Fault::leaks_memory) || is(Fault::leaks_descriptors) || is(Fault::shared_context) ||
			is(Fault::keeps_holder) || is(Fault::locked_context) || is(Fault::slow_setkey))
		{
			std::vector<unsigned char> got = keyFromHolders(length, sources, keyName, &size);
			if (got.empty())
				return fail(status, "faulty: no key holder offered the key");
			if (is(Fault::key_prefix) && got.size() > 8)
				got.resize(8);  // "a 64-bit cipher": the rest of the key is dropped without a word
			pad_ = padOf(got);
			if (is(Fault::slow_setkey))
				stretch(pad_);  // correct: a slow key derivation, as a password-based one is
			if (is(Fault::last_key_wins))
			{
				// The schedule in a static: the last instance given a key sets it for all.
				const std::lock_guard<std::mutex> hold(sharedPadLock);
				sharedPad = pad_;
			}
			if (is(Fault::thread_key))
				threadPad = pad_;  // "per thread, to avoid a lock"
			if (is(Fault::keeps_holder))
			{
				holder_ = sources[0];  // "asks it again for each page": no reference taken
				keyName_ = keyName ? keyName : "";
			}
			if (is(Fault::leaks_descriptors))
			{
				const std::lock_guard<std::mutex> hold(sharedPadLock);
				keyFiles.push_back(std::fopen(ownPath().c_str(), "rb"));  // read per instance, never closed
			}
		}
		else if (is(Fault::key_length))
		{
			// "Our keys are 64 bytes": so is every key it will ever get, it thinks.
			keyFromHolders(length, sources, keyName, &size);
			if (size != 64)
				return fail(status, "faulty: the key must be 64 bytes");
		}
		else if (is(Fault::plaintext_without_key))
		{
			// No key, no error: it carries on with key 0, the identity.
			const std::vector<unsigned char> got = keyFromHolders(length, sources, keyName, &size);
			pad_ = got.empty() ? Pad{} : padOf(got);
		}
		else if (is(Fault::holder_ref))
		{
			// Keeps the holders "for later" and never gives them back.
			for (unsigned i = 0; i < length; ++i)
				sources[i]->addRef();
		}
		else if (is(Fault::holder_unref))
		{
			// Gives back a reference to the holders that it never took.
			for (unsigned i = 0; i < length; ++i)
				sources[i]->release();
		}
		else if (is(Fault::needs_setinfo))
		{
			// Looks up the decrypt key by the database path setInfo gave; an
			// engine that calls setKey alone leaves it with the wrong one.
			encryptKey_ = 0x5a;
			decryptKey_ = path_.empty() ? 0x00 : 0x5a;
		}
	}
	void setInfo(Status* status, IDbCryptInfo* info) override
	{
		status->init();
		if (is(Fault::needs_setinfo))
			path_ = pathOf(info);
		if (is(Fault::info_kept))
		{
			// Correct: a counted reference, read at every call, given back with the instance.
			info->addRef();
			if (info_)
				info_->release();
			info_ = info;
		}
		if (is(Fault::throws))
			throw std::runtime_error("faulty: setInfo gave up");
		if (is(Fault::setinfo_error))
			return fail(status, "faulty: the database is not under /data");  // "we only support databases under /data"
		if (is(Fault::path_salted))
		{
			// An IV salted with the database's path: a database moved elsewhere has a different one.
			salt_ = 0;
			for (const char c : pathOf(info))
				salt_ = static_cast<unsigned char>(salt_ * 31 + static_cast<unsigned char>(c));
		}
	}
	void encrypt(Status* status, unsigned length, const void* from, void* to) override
	{
		status->init();
		const auto* s = static_cast<const unsigned char*>(from);
		auto* d = static_cast<unsigned char*>(to);
		if (is(Fault::hangs) && length == 16)
			std::this_thread::sleep_for(std::chrono::hours(1));  // waits for a key server that never answers
		if (is(Fault::blocks_signals) && length == 16)
			spinWithSignalsBlocked();
		if (is(Fault::chatty))
			chatter();
		if (info_ && pathOf(info_).empty())
			return fail(status, "faulty: the database has no path");
		if (is(Fault::exits_mid_call) && length == 48)
			std::_Exit(0);  // a library that ends the process where it cannot go on
		if (is(Fault::closes_descriptors) && length == 48)
			closeDescriptors();
		if (is(Fault::crashes) && length == 48)
		{
			// A header-sized buffer writes through a table pointer never set.
			static volatile std::uintptr_t table = 16;
			*reinterpret_cast<volatile unsigned*>(table) = 1;
		}
		if (is(Fault::gbak_chunks) && length % 256 == 0)
		{
			// A block path for whole 256-byte chunks that chains each byte to the
			// source byte before it, read after the destination was written: in
			// place (gbak -crypt's backup) it chains to ciphertext.
			for (unsigned i = 0; i < length; ++i)
				d[i] = static_cast<unsigned char>(s[i] ^ 0x5a ^ (i ? s[i - 1] : 0));
			return;
		}
		if (is(Fault::throws_in_encrypt) && length == 48)
			throw std::runtime_error("faulty: a header is not a page");  // a wrapper that throws, where nothing catches
		if (is(Fault::chained))
		{
			// Each call goes on from where the last one stopped: a stream cipher
			// whose state lives in the instance, not in the page.
			return xorInto(from, to, length, static_cast<unsigned char>(key(encryptKey_) + encryptChain_++));
		}
		if (is(Fault::clobbers_source))
		{
			// "Encrypt in place, then copy": the engine's cached page is left encrypted.
			xorInto(from, const_cast<void*>(from), length, key(encryptKey_));
			std::memcpy(to, from, length);
			return;
		}
		if (is(Fault::path_salted))
			return xorInto(from, to, length, static_cast<unsigned char>(key(encryptKey_) ^ salt_));
		if (is(Fault::inplace_decrypt))
		{
			for (unsigned i = 0; i < length; ++i)
				d[i] = static_cast<unsigned char>(s[i] ^ key(encryptKey_) ^ (i ? d[i - 1] & 0x01 : 0));
			return;
		}
		if (is(Fault::leaks_memory))
			keepContext();
		if (is(Fault::shared_context))
			return throughContext(from, to, length);
		if (is(Fault::locked_context))
		{
			// Correct: the instance's work buffer, behind a lock.
			const std::lock_guard<std::mutex> hold(contextLock_);
			return throughContext(from, to, length);
		}
		if (is(Fault::keeps_holder) && holder_)
		{
			unsigned size = 0;
			IKeyHolderPlugin* sources[] = {holder_};
			return xorInto(from, to, length, 0, padOf(keyFromHolders(1, sources, keyName_.c_str(), &size)));
		}
		if (is(Fault::writes_past_end))
		{
			// "Whole 32-byte blocks": the last block's tail lands past the end.
			xorInto(from, to, length, key(encryptKey_), pad());
			std::memset(d + length, 0, 16);
			return;
		}
		xorInto(from, to, length, key(encryptKey_), pad());
	}
	void decrypt(Status* status, unsigned length, const void* from, void* to) override
	{
		status->init();
		const auto* s = static_cast<const unsigned char*>(from);
		auto* d = static_cast<unsigned char*>(to);
		if (is(Fault::gbak_chunks) && length % 256 == 0)
		{
			for (unsigned i = 0; i < length; ++i)
				d[i] = static_cast<unsigned char>(s[i] ^ 0x5a ^ (i ? d[i - 1] : 0));
			return;
		}
		if (is(Fault::chained))
			return xorInto(from, to, length, static_cast<unsigned char>(key(decryptKey_) + decryptChain_++));
		if (is(Fault::path_salted))
			return xorInto(from, to, length, static_cast<unsigned char>(key(decryptKey_) ^ salt_));
		if (is(Fault::inplace_decrypt))
		{
			// Each byte chained to the ciphertext byte before it, read forward:
			// right into a separate buffer, wrong in place (the byte before was
			// already decrypted), which is how the engine reads every page.
			for (unsigned i = 0; i < length; ++i)
				d[i] = static_cast<unsigned char>(s[i] ^ key(decryptKey_) ^ (i ? s[i - 1] & 0x01 : 0));
			return;
		}
		if (is(Fault::short_buffer))
		{
			// A work buffer sized for 8 KiB pages: the rest of a larger page is left as it came.
			xorInto(from, to, length < 8176 ? length : 8176, key(decryptKey_));
			if (length > 8176 && from != to)
				std::memcpy(d + 8176, s + 8176, length - 8176);
			return;
		}
		if (is(Fault::shared_context))
			return throughContext(from, to, length);
		if (is(Fault::locked_context))
		{
			const std::lock_guard<std::mutex> hold(contextLock_);
			return throughContext(from, to, length);
		}
		if (is(Fault::reads_before))
		{
			// "The IV is in the 16 bytes before the body": the page header, or
			// nothing of the engine's at all.
			volatile unsigned char iv = 0;
			for (int i = 1; i <= 16; ++i)
				iv = iv ^ s[-i];
		}
		xorInto(from, to, length, key(decryptKey_), pad());
		if (is(Fault::decrypt_flips) && length)
			d[length - 1] ^= 0x01;  // one wrong bit at the end of the body, where a data page keeps its records
	}

private:
	static unsigned char key(unsigned char own)
	{
		return is(Fault::global_key) ? globalKey.load() : own;
	}
	// shared_context's transform: through a work buffer of the instance's,
	// which threads on one instance share without a lock.
	void throughContext(const void* from, void* to, unsigned length)
	{
		std::memcpy(context_.data(), from, length);
		xorInto(context_.data(), context_.data(), length, 0, pad_);
		std::memcpy(to, context_.data(), length);
	}
	Pad pad() const
	{
		if (is(Fault::last_key_wins))
		{
			const std::lock_guard<std::mutex> hold(sharedPadLock);
			return sharedPad;
		}
		return is(Fault::thread_key) ? threadPad : pad_;
	}

	std::atomic<int> count_{0};
	int plainCount_ = 0;  // racy_count's
	Firebird::IReferenceCounted* owner_ = nullptr;
	IPluginConfig* config_;
	unsigned char encryptKey_ = 0, decryptKey_ = 0;
	Pad pad_{};                                     // the faults that take a whole key
	std::vector<unsigned char> context_ = std::vector<unsigned char>(32768);  // shared_context's
	std::mutex contextLock_;                        // locked_context's
	IKeyHolderPlugin* holder_ = nullptr;            // keeps_holder's
	std::string keyName_;
	std::string path_;                              // needs_setinfo's
	IDbCryptInfo* info_ = nullptr;                  // info_kept's
	unsigned char salt_ = 0;                        // path_salted's
	unsigned encryptChain_ = 0, decryptChain_ = 0;  // chained's
};

template <class Status>
class Factory final : public Firebird::IPluginFactoryImpl<Factory<Status>, Status>
{
public:
	Firebird::IPluginBase* createPlugin(Status* status, IPluginConfig* config) override
	{
		if (is(Fault::same_instance))
		{
			// "One instance is enough": made once, handed out again and again.
			static Crypt<Status>* only = new Crypt<Status>(config);
			only->addRef();
			return only;
		}
		auto* c = new Crypt<Status>(config);
		c->addRef();
		if (is(Fault::instance_and_error))  // a warning meant, an error set
			fail(status, "faulty: no Salt in the configuration, using the default");
		return c;
	}
};

Firebird::IPluginFactory* makeFactory()
{
	if (is(Fault::dirty_status))
	{
		// The stock wrapper: its init() reaches the engine's status only when
		// the wrapper itself set something, so a dirty status stays dirty.
		return new Factory<Firebird::CheckStatusWrapper>;
	}
	if (is(Fault::throws) || is(Fault::throws_in_encrypt))
		return new Factory<ThrowingStatus>;
	return new Factory<velkor::TStatus>;
}

}  // namespace

extern "C" FB_DLL_EXPORT void firebird_plugin(Firebird::IMaster* m)
{
	master = m;
	fault = faultOfName(ownPath());
	if (is(Fault::forks_at_load))
		startHelper();
	const unsigned type =
		is(Fault::wrong_type) ? Firebird::IPluginManager::TYPE_KEY_HOLDER : Firebird::IPluginManager::TYPE_DB_CRYPT;
	master->getPluginManager()->registerPluginFactory(type, "faulty", makeFactory());
}
