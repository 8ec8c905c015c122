// The secrets a deciding program needs before it serves: the cookie key, decoded from its
// setting, and the Redis credentials, read from the environment only so that no usage text or
// command line shows them.
#pragma once

namespace blacklist {

struct Settings;

// Decodes the cookie key and reads the Redis credentials from the environment; a bad key or
// credential ends the process with its fatal line. Shared by every program that serves
// decisions.
void loadSecrets(Settings& s);

}  // namespace blacklist
