// Memory no access is allowed to, and calls run with it armed, so that the
// first stray access is caught at the call that made it: guard pages beside
// a buffer, and objects handed to a plug-in that the engine would have freed
// by then (POSIX; on Windows plain memory, and nothing is caught).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

namespace check
{

// A span no access is allowed to, while armed.
struct Fence
{
	const std::uint8_t* begin;
	const std::uint8_t* end;
};

// What a call touched: the fence (its index), where, and whether it wrote
// (1), read (0), or that is not known here (-1).
struct Stray
{
	int fence = -1;
	const std::uint8_t* address = nullptr;
	int write = -1;
	const char* how() const { return write == 1 ? "wrote" : write == 0 ? "read" : "read or wrote"; }
};

// Runs `call` with `fences` armed. A touch stops the call there (it does not
// return) and is given back; a fault anywhere else ends the process as it
// would have.
Stray runFenced(const std::vector<Fence>& fences, const std::function<void()>& call);

// Pages of memory that can be sealed: no access at all from then on.
class Pages
{
public:
	explicit Pages(std::size_t bytes);
	~Pages();
	Pages(const Pages&) = delete;
	Pages& operator=(const Pages&) = delete;
	std::uint8_t* data() const { return base_; }
	std::size_t size() const { return size_; }
	void seal(std::size_t offset, std::size_t bytes);
	Fence fence() const { return {base_, base_ + size_}; }

private:
	std::uint8_t* base_;
	std::size_t size_;
};

// A buffer of `length` bytes with a sealed page on each side, ending where
// a page ends (as a page body does) or starting one.
class Guarded
{
public:
	Guarded(unsigned length, bool againstEnd);
	std::uint8_t* data() const { return p_; }
	std::vector<Fence> fences() const;
	// Where `address` is, if in one of the guards: bytes before the buffer
	// (negative) or which byte past its end (positive); 0 if not.
	long long distance(const std::uint8_t* address) const;

private:
	std::size_t page_;
	Pages pages_;
	std::uint8_t* p_;
	unsigned length_;
};

// Runs `call` with the guards of `a` and `b` armed: true if it touched one.
bool touchesGuard(const Guarded& a, const Guarded& b, const std::function<void()>& call, Stray* stray = nullptr);

// An object in pages of its own, destroyed and sealed where the engine would
// free it: a later use touches its fence.
template <class T> class Sealable
{
public:
	template <class... A> explicit Sealable(A&&... args) : pages_(sizeof(T))
	{
		object_ = new (pages_.data()) T(std::forward<A>(args)...);
	}
	~Sealable()
	{
		if (!sealed_)
			object_->~T();
	}
	Sealable(const Sealable&) = delete;
	Sealable& operator=(const Sealable&) = delete;

	T* get() const { return object_; }
	T* operator->() const { return object_; }
	bool sealed() const { return sealed_; }
	void seal()
	{
		if (sealed_)
			return;
		object_->~T();
		pages_.seal(0, pages_.size());
		sealed_ = true;
	}
	Fence fence() const { return pages_.fence(); }

private:
	Pages pages_;
	T* object_;
	bool sealed_ = false;
};

}  // namespace check
