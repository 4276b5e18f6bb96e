// Running a program by a fixed name from the current directory ("./Taxi",
// "./p1", "./out", "./CapsFilter").
//
// The directory may be one others can write to (a mode-1777 /tmp): a file
// planted there under the fixed name would run with our rights. Only a
// program that nobody but us (or root) could have put there or changed is
// run:
//   - a regular file, after following symbolic links, owned by our
//     effective user or by root;
//   - not writable by others, and writable by its group only when that
//     group is the owner's private group: the owner's primary group, named
//     as the owner, that lists no other member and is no other user's
//     primary group (a umask of 002 makes a user's own program 0775);
//   - every symbolic link on the way owned by us or by root.
// A refusal is one line on stderr naming the file and its owner
// ("PROGRAM: ./Taxi refused: writable by others (mode 0777); it belongs to
// uid 65534"), and errno EACCES, so the caller's own report follows.
#pragma once

// Checks `name`; 0 when it may run. -1 with errno EACCES after a refusal,
// or silently with another errno when there is nothing to look at (ENOENT
// for a missing file): the caller then goes on as it always did, and the
// start fails the way it always failed.
int check_program(const char* name);

// Runs `name` as execv(name, argv) would, but only after the check above.
// A binary is run through the descriptor that was checked (execveat), so
// the file cannot be swapped between check and start. A script (#!) cannot
// be run that way with argv[0] kept (its interpreter must find it by name):
// it is checked once more and run by name. Returns only on failure (-1,
// errno as execv's, or EACCES after a refusal).
int exec_program(const char* name, char* const argv[]);
