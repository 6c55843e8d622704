// Commands: what each command word of the executable does, one file each in this folder.
//
// CommandLine::main (command_line.h) splits the line and calls the command its first word names
// with the parse and the name the process was started under. A command gives the exit status; the
// commands are the only code that prints, apart from the session roles' fixed messages.
#pragma once

#include <string>

#include "command_line.h"

namespace pevra {

namespace Commands {

using Command = int (*)(const CommandLine::Parse& parse, const char* argv0);

int run(const CommandLine::Parse& parse, const char* argv0);      // run.cpp
int host(const CommandLine::Parse& parse, const char* argv0);     // host.cpp
int attach(const CommandLine::Parse& parse, const char* argv0);   // attach.cpp
int start(const CommandLine::Parse& parse, const char* argv0);    // new.cpp: `new`
int list(const CommandLine::Parse& parse, const char* argv0);     // list.cpp
int running(const CommandLine::Parse& parse, const char* argv0);  // running.cpp
int end(const CommandLine::Parse& parse, const char* argv0);      // end.cpp
int help(const CommandLine::Parse& parse, const char* argv0);     // help.cpp
int version(const CommandLine::Parse& parse, const char* argv0);  // help.cpp

}  // namespace Commands

}  // namespace pevra
