// Descriptors for a server with many clients.
#pragma once

// Raises the soft limit on open descriptors to the hard limit (the usual
// soft limit is 1024). Failing, it leaves the limit as it was, and the
// program serves as many clients as before.
void raise_descriptor_limit();
