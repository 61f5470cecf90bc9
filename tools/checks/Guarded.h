// Buffers with a page no access is allowed to on each side, placed flush
// against one of them, and a call run with them armed: a read or write
// outside the buffer is caught at the call that made it (POSIX; on Windows
// plain buffers, and nothing is caught).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace check
{

class Guarded
{
public:
	// `length` bytes, ending where a page ends (as a page body does) or starting one.
	Guarded(unsigned length, bool againstEnd);
	~Guarded();
	Guarded(const Guarded&) = delete;
	Guarded& operator=(const Guarded&) = delete;

	std::uint8_t* data() const;
	// Where `address` is, if in one of the guards: bytes before the buffer
	// (negative) or which byte past its end (positive); 0 if not in a guard.
	long long distance(const std::uint8_t* address) const;

private:
#ifdef _WIN32
	std::vector<std::uint8_t> memory_;
#else
	std::size_t page_, data_, size_;
	std::uint8_t *base_, *p_;
	unsigned length_;
#endif
};

// Runs `call` with the guards of `a` and `b` armed: true if it touched one
// (and was stopped there). A fault elsewhere ends the process as it would
// have.
bool touchesGuard(const Guarded& a, const Guarded& b, const std::function<void()>& call);

}  // namespace check
