/*
 * Reads a module file into memory and, without loading it, finds the CPU it was built for from its
 * ELF or PE header. For a 64-bit little-endian ELF file it also collects the defined names in the
 * dynamic symbol table. readModuleFile picks the format by its magic bytes, maps the machine field
 * to a name and compares that name with thisMachine. Every field is read through at, which yields
 * zero rather than reading past the end, so a truncated file gives empty or zero fields instead of
 * a fault.
 */
#include "checks/ModuleFile.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace check
{

namespace
{

const char* elfMachine(unsigned m)
{
	switch (m)
	{
	case 3: return "i386";
	case 40: return "arm";
	case 62: return "x86-64";
	case 183: return "aarch64";
	case 243: return "riscv";
	case 21: return "ppc64";
	case 22: return "s390";
	default: return "an unknown CPU";
	}
}

const char* peMachine(unsigned m)
{
	switch (m)
	{
	case 0x14c: return "i386";
	case 0x8664: return "x86-64";
	case 0xaa64: return "aarch64";
	default: return "an unknown CPU";
	}
}

template <class T> T at(const std::string& f, std::size_t offset)
{
	T v{};
	// An out-of-range offset gives T{} (zero), which the callers' checks, such as !shoff, then
	// reject.
	if (offset + sizeof v <= f.size())
		std::memcpy(&v, f.data() + offset, sizeof v);
	return v;
}

// The defined, exported symbols of a 64-bit little-endian ELF file.
void readElfExports(const std::string& f, ModuleFile& m)
{
	// These are ELF64 header fields: the section header offset at 0x28, the entry size at 0x3a and
	// the count at 0x3c. Entries smaller than 64 bytes, or a table running past the file, leave
	// exportsKnown false.
	const auto shoff = at<std::uint64_t>(f, 0x28);
	const auto shentsize = at<std::uint16_t>(f, 0x3a), shnum = at<std::uint16_t>(f, 0x3c);
	if (!shoff || shentsize < 64 || shoff + std::uint64_t{shnum} * shentsize > f.size())
		return;
	for (unsigned i = 0; i < shnum; ++i)
	{
		const std::size_t sh = shoff + std::size_t{i} * shentsize;
		if (at<std::uint32_t>(f, sh + 4) != 11)  // SHT_DYNSYM
			continue;
		const auto symoff = at<std::uint64_t>(f, sh + 0x18), symsize = at<std::uint64_t>(f, sh + 0x20);
		const auto link = at<std::uint32_t>(f, sh + 0x28);
		const auto entsize = at<std::uint64_t>(f, sh + 0x38);
		// The dynamic symbol section's sh_link names its string table section, whose offset and
		// size are read the same way.
		const std::size_t strsh = shoff + std::size_t{link} * shentsize;
		const auto stroff = at<std::uint64_t>(f, strsh + 0x18), strsize = at<std::uint64_t>(f, strsh + 0x20);
		if (entsize < 24 || symoff + symsize > f.size() || stroff + strsize > f.size())
			return;
		m.exportsKnown = true;
		// Starts one entry in, because entry 0 of an ELF symbol table is the reserved null symbol.
		for (std::uint64_t s = symoff + entsize; s + entsize <= symoff + symsize; s += entsize)
		{
			const auto name = at<std::uint32_t>(f, s);
			const auto info = at<std::uint8_t>(f, s + 4);
			const auto shndx = at<std::uint16_t>(f, s + 6);
			// The upper nibble of st_info is the binding (1 global, 2 weak, 10 GNU unique) and the
			// lower nibble is the type (1 object, 2 function); section index 0 means undefined.
			const unsigned bind = info >> 4, type = info & 0xf;
			if (shndx == 0 || (type != 1 && type != 2) || (bind != 1 && bind != 2 && bind != 10) || name >= strsize)
				continue;  // undefined, not a function or object, or local
			const char* text = f.data() + stroff + name;
			// strnlen, bounded by the rest of the string table, keeps a name with no terminator
			// from running past it.
			const std::string symbol(text, strnlen(text, strsize - name));
			if (symbol == "_init" || symbol == "_fini")
				continue;
			m.exports.push_back(symbol);
			m.unique += bind == 10;  // STB_GNU_UNIQUE
		}
		// Only the first dynamic symbol section is read.
		return;
	}
}

}  // namespace

const char* thisMachine()
{
#if defined(__x86_64__) || defined(_M_X64)
	return "x86-64";
#elif defined(__aarch64__) || defined(_M_ARM64)
	return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
	return "i386";
#elif defined(__arm__)
	return "arm";
#else
	return "";
#endif
}

ModuleFile readModuleFile(const std::string& path)
{
	ModuleFile m;
	std::ifstream in(path, std::ios::binary);
	const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (f.size() >= 64 && f.compare(0, 4, "\x7f" "ELF") == 0)
	{
		m.machine = elfMachine(at<std::uint16_t>(f, 18));
		if (f[4] == 2 && f[5] == 1)  // 64-bit, little-endian
			readElfExports(f, m);
	}
	else if (f.size() >= 64 && f.compare(0, 2, "MZ") == 0)
	{
		const auto pe = at<std::uint32_t>(f, 0x3c);
		// The 32-bit value at 0x3c locates the PE signature, and the machine field follows it at
		// +4.
		if (std::size_t{pe} + 24 <= f.size() && f.compare(pe, 4, std::string("PE\0\0", 4)) == 0)
			m.machine = peMachine(at<std::uint16_t>(f, pe + 4));
	}
	// An unrecognised format, or a checker whose thisMachine is empty, counts as a match, so
	// nothing is flagged when either side is unknown.
	m.thisMachine = m.machine.empty() || !*thisMachine() || m.machine == thisMachine();
	return m;
}

}  // namespace check
