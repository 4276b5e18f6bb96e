// Descriptors for a server with many clients.
#pragma once

// Raises the soft limit on open descriptors to the hard limit: a server
// whose every client holds a descriptor or two may take as many as the
// system lets it, not the usual soft limit of 1024. Failing, it leaves the
// limit as it was, and the program serves as many clients as before.
void raise_descriptor_limit();
