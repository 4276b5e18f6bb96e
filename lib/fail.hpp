// The fail-and-report pattern: perror(what), then exit with `status`.
// The scenario programs end with status 0 even when set-up fails (their
// users read the message, not the status); the peers end with 1.
#pragma once

[[noreturn]] void fail(const char* what, int status);
