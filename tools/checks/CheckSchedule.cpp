// A random schedule within the engine's contract: instances made (setInfo,
// setKey) and released, three keys, pages of every length, on a pool of
// threads that the steps are spread over (setKey on one thread, the
// transforms on others), some steps at once. Every page is checked against
// a reference model made first, one instance per key: what it must encrypt
// to, and decrypt back from. The schedule comes from --seed, so a FAIL is
// reproduced by its seed; it is printed with the shortest run of steps that
// still shows it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "FakeConfig.h"
#include "FakeCryptInputs.h"
#include "RandomBytes.h"
#include "checks/Session.h"

namespace check
{

namespace
{

constexpr unsigned slots = 4, keyCount = 3, bodies = 4, stepsPerRun = 200;
const char* const keyNames[keyCount] = {"A", "B", "C"};

// splitmix64: the same sequence for a seed on every platform.
struct Random
{
	std::uint64_t state;
	std::uint64_t next()
	{
		std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

struct Step
{
	enum Kind
	{
		make,
		release,
		encrypt,
		decrypt
	} kind;
	unsigned slot, key, thread, length, body;
	bool together;  // runs at once with the step before it (transforms only)
};

// Threads that live through a run, so that a step "on thread 2" is on the
// same thread each time (a key kept per thread shows).
class Pool
{
public:
	explicit Pool(unsigned n) : jobs_(n)
	{
		for (unsigned t = 0; t < n; ++t)
			threads_.emplace_back([this, t] { serve(t); });
	}
	~Pool()
	{
		{
			const std::lock_guard<std::mutex> hold(lock_);
			stopping_ = true;
		}
		wake_.notify_all();
		for (auto& t : threads_)
			t.join();
	}
	unsigned size() const { return static_cast<unsigned>(threads_.size()); }
	// Runs each job on its thread, all at once, and waits for them.
	void run(const std::vector<std::pair<unsigned, std::function<void()>>>& batch)
	{
		std::unique_lock<std::mutex> hold(lock_);
		for (const auto& [thread, job] : batch)
			jobs_[thread] = job;
		pending_ = batch.size();
		wake_.notify_all();
		done_.wait(hold, [&] { return pending_ == 0; });
	}

private:
	void serve(unsigned t)
	{
		std::unique_lock<std::mutex> hold(lock_);
		for (;;)
		{
			wake_.wait(hold, [&] { return stopping_ || jobs_[t]; });
			if (stopping_)
				return;
			const std::function<void()> job = std::move(jobs_[t]);
			jobs_[t] = nullptr;
			hold.unlock();
			job();
			hold.lock();
			if (--pending_ == 0)
				done_.notify_all();
		}
	}

	std::mutex lock_;
	std::condition_variable wake_, done_;
	std::vector<std::function<void()>> jobs_;
	std::size_t pending_ = 0;
	bool stopping_ = false;
	std::vector<std::thread> threads_;
};

std::vector<Step> schedule(std::uint64_t seed, unsigned threads, unsigned lengths, unsigned keys)
{
	Random r{seed};
	std::vector<Step> steps;
	bool alive[slots] = {};
	unsigned keyOf[slots] = {};
	while (steps.size() < stepsPerRun)
	{
		const unsigned slot = r.below(slots), thread = r.below(threads);
		if (!alive[slot])
		{
			keyOf[slot] = r.below(keys);
			steps.push_back({Step::make, slot, keyOf[slot], thread, 0, 0, false});
			alive[slot] = true;
			continue;
		}
		const unsigned roll = r.below(16);
		if (roll == 0)
		{
			steps.push_back({Step::release, slot, keyOf[slot], thread, 0, 0, false});
			alive[slot] = false;
			continue;
		}
		const bool together = !steps.empty() && steps.back().kind >= Step::encrypt && r.below(2) &&
							  steps.back().thread != thread;
		steps.push_back({roll % 2 ? Step::encrypt : Step::decrypt, slot, keyOf[slot], thread, r.below(lengths),
						 r.below(bodies), together});
	}
	return steps;
}

// A run's steps, without the steps that leave an instance unmade: valid.
bool valid(const std::vector<Step>& steps)
{
	bool alive[slots] = {};
	for (const Step& s : steps)
		if (s.kind == Step::make ? alive[s.slot] : !alive[s.slot])
			return false;
		else if (s.kind == Step::make || s.kind == Step::release)
			alive[s.slot] = s.kind == Step::make;
	return true;
}

std::string describe(const Step& s, const std::vector<unsigned>& lengths)
{
	const std::string on = " on thread " + std::to_string(s.thread) + (s.together ? ", at once with the step before" : "");
	const std::string which = " #" + std::to_string(s.slot) + " (key " + keyNames[s.key] + ")";
	switch (s.kind)
	{
	case Step::make:
		return "createPlugin, setInfo, setKey: instance #" + std::to_string(s.slot) + " with key " + keyNames[s.key] + on;
	case Step::release:
		return "release" + which + on;
	case Step::encrypt:
		return "encrypt " + std::to_string(lengths[s.length]) + " bytes (page " + std::to_string(s.body) + ") on" +
			   which + on;
	case Step::decrypt:
		return "decrypt " + std::to_string(lengths[s.length]) + " bytes in place (page " + std::to_string(s.body) +
			   ") on" + which + on;
	}
	return "";
}

class Model
{
public:
	Model(Session& s, const Options& o) : s_(s), lengths_(engineLengths(o)), config_(s.entries())
	{
		Bytes key = s.key();
		keys_.push_back(key);
		key.back() ^= 0x01;
		keys_.push_back(key);
		key = s.key();
		key.front() ^= 0x80;
		if (key.size() > 1)
			keys_.push_back(key);
		// The reference: each key in an instance of its own, made, used and
		// released before the next, on the checker's thread.
		for (std::size_t k = 0; k < keys_.size(); ++k)
		{
			standin::FakeKeyHolder& holder = holders_.emplace_back(s.keyName(), keys_[k]);
			IDbCryptPlugin* p = s.create(config_);
			s.setInfo(p, databasePath);
			standin::HostStatus status;
			Firebird::IKeyHolderPlugin* sources[] = {&holder};
			s.call("setKey with key " + std::string(keyNames[k]), [&] { p->setKey(&status, 1, sources, s.keyName()); });
			if (!status.isClean())
			{
				s.release(p);
				if (k == 0)
					throw Skipped("setKey refused the key (key-holders says why)");
				keys_.resize(k);  // a key it refuses is none the engine would open a database with
				holders_.pop_back();
				break;
			}
			for (unsigned l = 0; l < lengths_.size(); ++l)
				for (unsigned b = 0; b < bodies; ++b)
				{
					const Bytes& x = plain(l, b);
					Bytes& y = expected_[{k, l, b}];
					y.resize(x.size());
					s.encrypt(p, &status, static_cast<unsigned>(x.size()), x.data(), y.data());
					expectClean(status, "encrypt with key " + std::string(keyNames[k]));
				}
			s.release(p);
		}
	}

	unsigned keys() const { return static_cast<unsigned>(keys_.size()); }
	const std::vector<unsigned>& lengths() const { return lengths_; }

	// Runs `steps` on the pool: "" when every step gave what the model says,
	// else what went wrong, and the index of the step.
	std::pair<std::string, std::size_t> run(const std::vector<Step>& steps, Pool& pool)
	{
		IDbCryptPlugin* instance[slots] = {};
		std::pair<std::string, std::size_t> verdict{"", steps.size()};
		for (std::size_t i = 0; i < steps.size() && verdict.first.empty();)
		{
			// This step, and the next if it runs at once with it: two
			// transforms on two threads.
			const bool pair = i + 1 < steps.size() && steps[i + 1].together && steps[i].kind >= Step::encrypt &&
							  steps[i + 1].kind >= Step::encrypt && steps[i].thread != steps[i + 1].thread;
			std::string wrong[2];
			std::vector<std::pair<unsigned, std::function<void()>>> batch;
			for (std::size_t k = 0; k < (pair ? 2u : 1u); ++k)
				batch.push_back({steps[i + k].thread, [&, k] { wrong[k] = perform(steps[i + k], instance); }});
			pool.run(batch);
			for (std::size_t k = 0; k < batch.size() && verdict.first.empty(); ++k)
				if (!wrong[k].empty())
					verdict = {wrong[k], i + k};
			i += batch.size();
		}
		// What is left alive goes, as the engine's detach releases it.
		for (IDbCryptPlugin* p : instance)
			if (p)
				p->release();
		return verdict;
	}

private:
	const Bytes& plain(unsigned length, unsigned body)
	{
		Bytes& x = plain_[{length, body}];
		if (x.empty())
			x = standin::randomBytes(lengths_[length], 1000 + body * 131 + length);
		return x;
	}

	// One step, on the pool's thread: "" or what went wrong.
	std::string perform(const Step& step, IDbCryptPlugin** instance)
	{
		try
		{
			standin::HostStatus status;
			IDbCryptPlugin*& p = instance[step.slot];
			if (step.kind == Step::make)
			{
				p = static_cast<IDbCryptPlugin*>(s_.factory()->createPlugin(&status, &config_));
				if (!p || !status.isClean())
					return "createPlugin gave " + std::string(p ? "an error: " + status.describe() : "no instance");
				p->setInfo(&status, &info_);
				Firebird::IKeyHolderPlugin* sources[] = {&holders_[step.key]};
				p->setKey(&status, 1, sources, s_.keyName());
				return status.isClean() ? "" : "setKey refused a key it took before: " + status.describe();
			}
			if (step.kind == Step::release)
			{
				p->release();
				p = nullptr;
				return "";
			}
			const Bytes& x = plain(step.length, step.body);
			const Bytes& y = expected_.at({step.key, step.length, step.body});
			const unsigned n = static_cast<unsigned>(x.size());
			Bytes out(n);
			if (step.kind == Step::encrypt)
				p->encrypt(&status, n, x.data(), out.data());
			else
			{
				out = y;
				p->decrypt(&status, n, out.data(), out.data());
			}
			if (!status.isClean())
				return "an error: " + status.describe();
			const Bytes& want = step.kind == Step::encrypt ? y : x;
			if (out != want)
				return (step.kind == Step::encrypt ? "other bytes than key " + std::string(keyNames[step.key]) + " gives"
												   : "other bytes than the page that key " + std::string(keyNames[step.key]) +
														 " encrypted") +
					   " in an instance of its own" + firstDifference(out, want);
			return "";
		}
		catch (...)
		{
			return "an exception escaped";
		}
	}

	Session& s_;
	std::vector<unsigned> lengths_;
	standin::FakePluginConfig config_;
	standin::FakeCryptInfo info_{databasePath};
	std::vector<Bytes> keys_;
	std::deque<standin::FakeKeyHolder> holders_;
	std::map<std::pair<unsigned, unsigned>, Bytes> plain_;
	std::map<std::tuple<std::size_t, unsigned, unsigned>, Bytes> expected_;
};

}  // namespace

std::string checkSchedule(Session& s, const Options& o)
{
	Model model(s, o);
	Pool pool(std::max(2u, std::min(o.threads, 8u)));
	const auto start = std::chrono::steady_clock::now();
	const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
	unsigned runs = 0;
	for (; runs < o.repeat || elapsed() < o.duration; ++runs)
	{
		const std::uint64_t seed = o.seed + runs;
		const std::vector<Step> steps = schedule(seed, pool.size(), static_cast<unsigned>(model.lengths().size()),
												 model.keys());
		s.out.calling("the schedule of seed " + std::to_string(seed));
		auto [wrong, at] = model.run(steps, pool);
		if (wrong.empty())
			continue;
		// The shortest run of steps that still shows it: steps dropped one
		// at a time while it does, within a bounded number of tries.
		std::vector<Step> shortest(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at) + 1);
		unsigned tries = 0;
		for (bool dropped = true; dropped && tries < 400;)
		{
			dropped = false;
			for (std::size_t i = 0; i + 1 < shortest.size() && tries < 400; ++i)
			{
				std::vector<Step> fewer = shortest;
				fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
				if (!valid(fewer))
					continue;
				++tries;
				const auto [again, where] = model.run(fewer, pool);
				if (!again.empty() && where + 1 == fewer.size())
				{
					shortest = std::move(fewer);
					dropped = true;
					--i;
				}
			}
		}
		std::string shown;
		for (std::size_t i = 0; i < shortest.size(); ++i)
			shown += "; [" + std::to_string(i + 1) + "] " + describe(shortest[i], model.lengths());
		throw Failure("seed " + std::to_string(seed) + ", step " + std::to_string(at + 1) + ": " +
					  describe(steps[at], model.lengths()) + ": " + wrong + ". The shortest sequence found that shows it (" +
					  std::to_string(shortest.size()) + " steps)" + shown + " (--only schedule --seed " +
					  std::to_string(seed) + " --repeat 1 runs it again)");
	}
	return std::to_string(runs) + " schedules of " + std::to_string(stepsPerRun) + " steps (seeds " +
		   std::to_string(o.seed) + " to " + std::to_string(o.seed + runs - 1) + ") on " + std::to_string(pool.size()) +
		   " threads, " + std::to_string(model.keys()) + " keys: every page as the model says";
}

}  // namespace check
