// What a module did to the stand-in's objects, in order: all of it, or the
// first `kept` calls (none for a long run, whose memory must be the
// module's alone). Thread-safe: the stand-in is called from as many threads
// as a test uses.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace standin
{

class CallLog
{
public:
	explicit CallLog(std::size_t kept = SIZE_MAX) : kept_(kept) {}

	void add(std::string call)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (calls_.size() < kept_)
			calls_.push_back(std::move(call));
	}

	std::vector<std::string> calls() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return calls_;
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		calls_.clear();
	}

private:
	const std::size_t kept_;
	mutable std::mutex mutex_;
	std::vector<std::string> calls_;
};

}  // namespace standin
