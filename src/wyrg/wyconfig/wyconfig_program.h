// wyconfig_program.h: what the three programs' mains share: the program's
// file name for its texts and the 32-bit exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The program's file name without its directory.
std::string wyconfig_program_name(const char* argv0);
// The arguments after the program's name.
std::vector<std::string> wyconfig_args(int argc, char** argv);
// Ends the process with the 32-bit code (standard output flushed).
[[noreturn]] void wyconfig_exit(uint32_t code);
