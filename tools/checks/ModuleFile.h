// A module as a file: the CPU it was built for, and the symbols it exports
// (ELF; for PE the CPU alone), read without loading it.
#pragma once

#include <string>
#include <vector>

namespace check
{

struct ModuleFile
{
	std::string machine;               // "x86-64", "aarch64", ...; empty if not a module file read here
	bool thisMachine = true;           // built for the CPU this checker runs on (true when not known)
	bool exportsKnown = false;         // ELF: the dynamic symbol table was read
	std::vector<std::string> exports;  // defined functions and objects, by the names the loader sees
	unsigned unique = 0;               // of them, GNU unique symbols: one for the whole process
};

ModuleFile readModuleFile(const std::string& path);
// The CPU this checker was built for, in the same words.
const char* thisMachine();

}  // namespace check
